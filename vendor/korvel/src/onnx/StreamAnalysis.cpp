// How every value of a graph depends on the stream length: the graph is evaluated at a few lengths
// and each shape (and each integer constant) fitted as an affine function of S.
#include <algorithm>
#include <set>

#include "onnx/StreamingModelImpl.h"

namespace korvel::onnx {

namespace {

void fit_affine(const std::vector<int64_t>& vals, Affine& out, bool& ok) {
    const int64_t d1 = vals[1] - vals[0], p1 = probes[1] - probes[0];
    ok = d1 % p1 == 0;
    if (!ok) return;
    out.a = d1 / p1;
    out.b = vals[0] - out.a * probes[0];
    ok = out.at(probes[2]) == vals[2];
}

}  // namespace

void StreamingModel::Impl::bind_declarations() {
    Graph& g = *graph;
    const auto& gp = g.model.graph();
    std::set<int> declared;
    for (const auto& d : decls) {
        const int id = g.find(d.name);
        if (id < 0 || std::find(g.graph_inputs.begin(), g.graph_inputs.end(), id) == g.graph_inputs.end())
            throw ModelError("", "", "declared input '" + d.name + "' is not an input of the graph");
        if (!declared.insert(id).second) throw ModelError("", "", "input '" + d.name + "' is declared twice");
        int streams = 0;
        Shape fs;
        int axis = -1;
        for (size_t i = 0; i < d.shape.size(); ++i) {
            const Dim& dim = d.shape[i];
            if (dim.streaming)
                ++streams, axis = static_cast<int>(i);
            else if (dim.value < 0)
                throw ModelError("", "", "input '" + d.name + "' declares a negative size");
            fs.push_back(dim.streaming ? 1 : dim.value);
        }
        if (streams > 1) throw ModelError("", "", "input '" + d.name + "' declares more than one streaming axis");
        for (const auto& vi : gp.input()) {
            if (vi.name() != d.name || !vi.type().has_tensor_type()) continue;
            const auto& tt = vi.type().tensor_type();
            if (tt.elem_type() != ::onnx::TensorProto::FLOAT && tt.elem_type() != 0)
                throw ModelError("", "", "input '" + d.name + "' is not 32-bit float in the graph");
            if (!tt.has_shape()) continue;
            const auto& shp = tt.shape();
            if (shp.dim_size() != static_cast<int>(d.shape.size()))
                throw ModelError("", "",
                                 "input '" + d.name + "' has rank " + std::to_string(shp.dim_size()) +
                                     " in the graph, declared " + std::to_string(d.shape.size()));
            for (int i = 0; i < shp.dim_size(); ++i) {
                const auto& gd = shp.dim(i);
                if (!gd.has_dim_value()) continue;
                const Dim& dd = d.shape[i];
                if (dd.streaming || gd.dim_value() != dd.value)
                    throw ModelError("", "",
                                     "input '" + d.name + "' axis " + std::to_string(i) + " is " +
                                         std::to_string(gd.dim_value()) + " in the graph, declared " +
                                         (dd.streaming ? std::string("S") : std::to_string(dd.value)));
            }
        }
        in_ids.push_back(id);
        in_frame.push_back(fs);
        in_axis.push_back(axis);
    }
    for (int id : g.graph_inputs)
        if (!declared.count(id)) throw ModelError("", "", "graph input '" + g.names[id] + "' is not declared");
    std::set<int> produced;
    for (const auto& n : g.nodes)
        for (int v : n.outputs)
            if (v >= 0) produced.insert(v);
    for (const auto& name : out_names) {
        const int id = g.find(name);
        if (id < 0 || (!produced.count(id) && !declared.count(id) && !g.initializers[id]))
            throw ModelError("", "", "declared output '" + name + "' is not produced by the graph");
        out_ids.push_back(id);
    }
    if (out_ids.empty()) throw ModelError("", "", "no outputs are declared");
}

namespace {

// A constant whose only dependence on S is its length along one axis, every frame alike
// (ones_like(x) and friends): it is the same per-frame constant at every run.
bool invariant_along_stream(const std::vector<Evaluation>& evs, size_t v, Facts& f) {
    if (f.shape.empty()) return false;
    int axis = -1;
    for (size_t i = 0; i < f.shape.size(); ++i) {
        if (f.shape[i].a == 0) continue;
        if (f.shape[i].a != 1 || axis >= 0) return false;
        axis = static_cast<int>(i);
    }
    if (axis < 0) return false;
    Tensor first;
    for (size_t p = 0; p < evs.size(); ++p) {
        const Tensor& t = *evs[p].consts[v];
        int64_t outer = 1, inner = 1;
        for (int i = 0; i < static_cast<int>(t.shape.size()); ++i)
            (i < axis ? outer : i > axis ? inner : outer) *= i == axis ? 1 : t.shape[i];
        const int64_t len = t.shape[axis];
        if (len < 1) return false;
        Tensor frame{t.type, t.shape, {}};
        frame.shape[axis] = 1;
        for (int64_t o = 0; o < outer; ++o)
            for (int64_t i = 0; i < inner; ++i) {
                const float x = t.data[o * len * inner + i];
                for (int64_t k = 1; k < len; ++k)
                    if (t.data[(o * len + k) * inner + i] != x) return false;
                frame.data.push_back(x);
            }
        if (p == 0)
            first = std::move(frame);
        else if (frame.data != first.data)
            return false;
    }
    f.invariant = std::move(first);
    f.axis = axis;
    return true;
}

}  // namespace

void StreamingModel::Impl::analyse() {
    const Graph& g = *graph;
    std::vector<Evaluation> evs;
    for (int64_t p : probes) {
        std::vector<Shape> shapes;
        for (const auto& d : decls) {
            Shape s;
            for (const Dim& dim : d.shape) s.push_back(dim.streaming ? p : dim.value);
            shapes.push_back(s);
        }
        evs.push_back(evaluate(g, in_ids, shapes, nullptr));
    }
    const size_t nv = g.names.size();
    facts.assign(nv, {});
    for (size_t v = 0; v < nv; ++v) {
        Facts& f = facts[v];
        if (!evs[0].known[v]) continue;
        f.runtime = evs[0].runtime[v];
        f.type = evs[0].types[v];
        const size_t rank = evs[0].shapes[v].size();
        bool shape_ok = evs[1].shapes[v].size() == rank && evs[2].shapes[v].size() == rank;
        for (size_t i = 0; shape_ok && i < rank; ++i) {
            Affine a;
            bool ok;
            fit_affine({evs[0].shapes[v][i], evs[1].shapes[v][i], evs[2].shapes[v][i]}, a, ok);
            if (!ok) shape_ok = false;
            f.shape.push_back(a);
        }
        if (f.runtime) {
            if (!shape_ok) {
                f.shape_issue = "its shape is not an affine function of the stream length";
                continue;
            }
            for (size_t i = 0; i < rank; ++i) {
                if (f.shape[i].a == 0) continue;
                if (f.shape[i].a != 1 || f.axis >= 0) {
                    f.shape_issue = "it merges the streaming axis with other axes";
                    break;
                }
                f.axis = static_cast<int>(i);
            }
            continue;
        }
        const Tensor& t0 = *evs[0].consts[v];
        const bool same = shape_ok && evs[1].consts[v]->shape == t0.shape && evs[2].consts[v]->shape == t0.shape;
        if (same && evs[1].consts[v]->data == t0.data && evs[2].consts[v]->data == t0.data) {
            f.value = &*evs[0].consts[v];
            continue;
        }
        if (same && t0.type == DType::integer) {
            const auto i0 = t0.ints(), i1 = evs[1].consts[v]->ints(), i2 = evs[2].consts[v]->ints();
            bool ok = true;
            for (size_t i = 0; ok && i < i0.size(); ++i) {
                Affine a;
                fit_affine({i0[i], i1[i], i2[i]}, a, ok);
                f.sym.push_back(a);
            }
            if (ok) {
                f.symbolic = true;
                continue;
            }
        }
        if (invariant_along_stream(evs, v, f)) continue;
        f.const_issue = "it uses a value that depends on the stream length";
    }
    // Keep the probe-0 constants alive: facts point into them.
    for (size_t v = 0; v < nv; ++v)
        if (facts[v].value) {
            owned.push_back(*facts[v].value);
            facts[v].value = &owned.back();
        } else if (facts[v].invariant) {
            owned.push_back(*facts[v].invariant);
            facts[v].value = &owned.back();
        }
}

}  // namespace korvel::onnx
