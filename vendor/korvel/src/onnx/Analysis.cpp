#include "onnx/Analysis.h"

#include "onnx/OpTable.h"

namespace korvel::onnx {

std::vector<KInput> kernel_inputs(const Node& n, const Evaluation& ev) {
    std::vector<KInput> ins;
    for (int v : n.inputs) {
        KInput k;
        if (v < 0) {
            k.present = false;
        } else {
            if (!ev.known[v]) n.fail("input is neither produced, given nor an initializer");
            k.shape = ev.shapes[v];
            k.type = ev.types[v];
            if (ev.consts[v]) k.value = &*ev.consts[v];
        }
        ins.push_back(std::move(k));
    }
    // Trailing absent inputs are the same as missing ones.
    while (!ins.empty() && !ins.back().present) ins.pop_back();
    return ins;
}

namespace {

// Operators that move or map values one by one: what passes through them is still the output.
bool passes_through(Op op) {
    const KernelBuilder b = op_row(op).build;
    return b == build_identity || b == build_relu || b == build_activation || b == build_unary || b == build_binary ||
           b == build_reshape || b == build_squeeze || b == build_unsqueeze || b == build_flatten ||
           b == build_transpose;
}

}  // namespace

std::vector<WeightPrecision> node_precisions(const Graph& g, const std::vector<int>& out_ids, WeightPrecision weights,
                                             WeightPrecision output_weights) {
    std::vector<bool> reaches(g.names.size(), false);
    std::vector<WeightPrecision> out(g.nodes.size(), weights);
    for (int v : out_ids) reaches[v] = true;
    for (size_t i = g.nodes.size(); i-- > 0;) {
        const Node& n = g.nodes[i];
        bool writes = false;
        for (int v : n.outputs) writes = writes || (v >= 0 && reaches[v]);
        if (!writes) continue;
        if (n.kind == Op::mat_mul || n.kind == Op::gemm || n.kind == Op::einsum) {
            out[i] = output_weights;
        } else if (passes_through(n.kind)) {
            for (int v : n.inputs)
                if (v >= 0) reaches[v] = true;
        }
    }
    return out;
}

Evaluation evaluate(const Graph& g, const std::vector<int>& input_ids, const std::vector<Shape>& input_shapes,
                    const std::vector<const float*>* input_data, const std::vector<WeightPrecision>* node_precision) {
    const size_t nv = g.names.size();
    Evaluation ev;
    ev.known.assign(nv, false);
    ev.shapes.assign(nv, {});
    ev.types.assign(nv, DType::floating);
    ev.runtime.assign(nv, false);
    ev.consts.assign(nv, std::nullopt);
    ev.data.assign(nv, {});
    for (size_t v = 0; v < nv; ++v)
        if (g.initializers[v]) {
            ev.known[v] = true;
            ev.shapes[v] = g.initializers[v]->shape;
            ev.types[v] = g.initializers[v]->type;
            ev.consts[v] = *g.initializers[v];
        }
    for (size_t i = 0; i < input_ids.size(); ++i) {
        const int v = input_ids[i];
        ev.known[v] = true;
        ev.shapes[v] = input_shapes[i];
        ev.runtime[v] = true;
        ev.consts[v].reset();
        if (input_data) ev.data[v].assign((*input_data)[i], (*input_data)[i] + numel(input_shapes[i]));
    }
    std::vector<float> scratch;
    for (size_t ni = 0; ni < g.nodes.size(); ++ni) {
        const Node& n = g.nodes[ni];
        const auto ins = kernel_inputs(n, ev);
        bool runtime = false;
        for (int v : n.inputs)
            if (v >= 0 && ev.runtime[v]) runtime = true;
        if (op_row(n.kind).shape_only) runtime = false;
        const WeightPrecision precision = node_precision ? (*node_precision)[ni] : WeightPrecision::fp32;
        BuiltKernel k = build_kernel(n, ins, KernelContext{g.opset, precision});
        if (k.out_shapes.size() < n.outputs.size()) n.fail("has more outputs than the operator defines");
        const bool execute = !runtime || input_data;
        std::vector<std::vector<float>> outs(n.outputs.size());
        if (execute) {
            std::vector<const float*> ip;
            for (size_t i = 0; i < n.inputs.size(); ++i) {
                const int v = n.inputs[i];
                if (v < 0)
                    ip.push_back(nullptr);
                else if (ev.consts[v])
                    ip.push_back(ev.consts[v]->data.data());
                else
                    ip.push_back(ev.data[v].data());
            }
            std::vector<float*> op;
            for (size_t i = 0; i < n.outputs.size(); ++i) {
                outs[i].assign(static_cast<size_t>(numel(k.out_shapes[i])), 0.f);
                op.push_back(outs[i].data());
            }
            // Kernels may write every output they define.
            std::vector<std::vector<float>> extra;
            for (size_t i = n.outputs.size(); i < k.out_shapes.size(); ++i) {
                extra.emplace_back(static_cast<size_t>(numel(k.out_shapes[i])), 0.f);
                op.push_back(extra.back().data());
            }
            if (scratch.size() < k.scratch_floats) scratch.resize(k.scratch_floats);
            k.fn(ip.data(), op.data(), scratch.data());
        }
        for (size_t i = 0; i < n.outputs.size(); ++i) {
            const int v = n.outputs[i];
            if (v < 0) continue;
            ev.known[v] = true;
            ev.shapes[v] = k.out_shapes[i];
            ev.types[v] = k.out_types[i];
            ev.runtime[v] = runtime;
            if (!runtime)
                ev.consts[v] = Tensor{k.out_types[i], k.out_shapes[i], std::move(outs[i])};
            else if (input_data)
                ev.data[v] = std::move(outs[i]);
        }
    }
    return ev;
}

}  // namespace korvel::onnx
