"""Copies of the three graphs for per-frame calls to ONNX Runtime with their recurrent state:
every GRU takes its initial state from a new graph input "<gru>.h0", and its full output is also
a graph output, so that a caller can feed the state after a window's first frame into the next
call; states.json lists, per graph, each state input with its size.  Used only by run.sh.

    stateful.py <dir with enc.onnx, erb_dec.onnx, df_dec.onnx> <out dir>
"""
import json
import os
import sys

import onnx
from onnx import helper, TensorProto


def edit(model, states):
    g = model.graph
    for node in g.node:
        if node.op_type != "GRU":
            continue
        hidden = next(a.i for a in node.attribute if a.name == "hidden_size")
        h0 = node.name + ".h0"
        while len(node.input) < 6:
            node.input.append("")
        node.input[5] = h0
        g.input.append(helper.make_tensor_value_info(h0, TensorProto.FLOAT, [1, 1, hidden]))
        g.output.append(helper.make_tensor_value_info(node.output[0], TensorProto.FLOAT, None))
        states[h0] = {"size": hidden, "y": node.output[0]}
    return model


def main():
    src, dst = sys.argv[1], sys.argv[2]
    os.makedirs(dst, exist_ok=True)
    states = {}
    for name in ("enc", "erb_dec", "df_dec"):
        states[name] = {}
        onnx.save(edit(onnx.load(os.path.join(src, name + ".onnx")), states[name]), os.path.join(dst, name + ".onnx"))
    with open(os.path.join(dst, "states.json"), "w") as f:
        json.dump(states, f)


if __name__ == "__main__":
    main()
