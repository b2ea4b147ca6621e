#include "onnx/Analysis.h"

#include "onnx/OpTable.h"

namespace korvel::onnx {

std::vector<KInput> kernelInputs(const Node& n, const Evaluation& ev) {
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

Evaluation evaluate(const Graph& g, const std::vector<int>& inputIds, const std::vector<Shape>& inputShapes,
                    const std::vector<const float*>* inputData, WeightPrecision precision) {
    const size_t nv = g.names.size();
    Evaluation ev;
    ev.known.assign(nv, false);
    ev.shapes.assign(nv, {});
    ev.types.assign(nv, DType::Float);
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
    for (size_t i = 0; i < inputIds.size(); ++i) {
        const int v = inputIds[i];
        ev.known[v] = true;
        ev.shapes[v] = inputShapes[i];
        ev.runtime[v] = true;
        ev.consts[v].reset();
        if (inputData) ev.data[v].assign((*inputData)[i], (*inputData)[i] + numel(inputShapes[i]));
    }
    std::vector<float> scratch;
    for (const Node& n : g.nodes) {
        const auto ins = kernelInputs(n, ev);
        bool runtime = false;
        for (int v : n.inputs)
            if (v >= 0 && ev.runtime[v]) runtime = true;
        if (opRow(n.kind).shapeOnly) runtime = false;
        BuiltKernel k = buildKernel(n, ins, KernelContext{g.opset, precision});
        if (k.outShapes.size() < n.outputs.size()) n.fail("has more outputs than the operator defines");
        const bool execute = !runtime || inputData;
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
                outs[i].assign(static_cast<size_t>(numel(k.outShapes[i])), 0.f);
                op.push_back(outs[i].data());
            }
            // Kernels may write every output they define.
            std::vector<std::vector<float>> extra;
            for (size_t i = n.outputs.size(); i < k.outShapes.size(); ++i) {
                extra.emplace_back(static_cast<size_t>(numel(k.outShapes[i])), 0.f);
                op.push_back(extra.back().data());
            }
            if (scratch.size() < k.scratchFloats) scratch.resize(k.scratchFloats);
            k.fn(ip.data(), op.data(), scratch.data());
        }
        for (size_t i = 0; i < n.outputs.size(); ++i) {
            const int v = n.outputs[i];
            if (v < 0) continue;
            ev.known[v] = true;
            ev.shapes[v] = k.outShapes[i];
            ev.types[v] = k.outTypes[i];
            ev.runtime[v] = runtime;
            if (!runtime)
                ev.consts[v] = Tensor{k.outTypes[i], k.outShapes[i], std::move(outs[i])};
            else if (inputData)
                ev.data[v] = std::move(outs[i]);
        }
    }
    return ev;
}

}  // namespace korvel::onnx
