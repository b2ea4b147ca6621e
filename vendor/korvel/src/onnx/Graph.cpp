#include "onnx/Graph.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace korvel::onnx {

std::string shape_text(const Shape& s) {
    std::string t = "[";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

int64_t Tensor::int_at(size_t i) const {
    const float v = data[i];
    if (v != v) return 0;
    if (v >= 9.0e18f) return std::numeric_limits<int64_t>::max();
    if (v <= -9.0e18f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

std::vector<int64_t> Tensor::ints() const {
    std::vector<int64_t> v(data.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = int_at(i);
    return v;
}

const ::onnx::AttributeProto* Node::attr(const std::string& n) const {
    for (const auto& a : proto->attribute())
        if (a.name() == n) return &a;
    return nullptr;
}

int64_t Node::attr_int(const std::string& n, int64_t dflt) const {
    const auto* a = attr(n);
    return a ? a->i() : dflt;
}

float Node::attr_float(const std::string& n, float dflt) const {
    const auto* a = attr(n);
    return a ? a->f() : dflt;
}

std::string Node::attr_string(const std::string& n, const std::string& dflt) const {
    const auto* a = attr(n);
    return a ? a->s() : dflt;
}

std::vector<int64_t> Node::attr_ints(const std::string& n) const {
    const auto* a = attr(n);
    if (!a) return {};
    return {a->ints().begin(), a->ints().end()};
}

std::vector<float> Node::attr_floats(const std::string& n) const {
    const auto* a = attr(n);
    if (!a) return {};
    return {a->floats().begin(), a->floats().end()};
}

void Node::fail(const std::string& reason) const { throw ModelError(name, op, reason); }

int Graph::id_of(const std::string& name) {
    auto it = ids.find(name);
    if (it != ids.end()) return it->second;
    const int id = static_cast<int>(names.size());
    names.push_back(name);
    ids.emplace(name, id);
    initializers.emplace_back();
    return id;
}

int Graph::find(const std::string& name) const {
    auto it = ids.find(name);
    return it == ids.end() ? -1 : it->second;
}

namespace {

template <class T>
void append_raw(const std::string& raw, std::vector<float>& out, const std::string& where) {
    if (raw.size() % sizeof(T) != 0) throw ModelError(where, "", "tensor raw data has a truncated element");
    const size_t n = raw.size() / sizeof(T);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
        out[i] = static_cast<float>(v);
    }
}

}  // namespace

Tensor tensor_from_proto(const ::onnx::TensorProto& t, const std::string& where) {
    using TP = ::onnx::TensorProto;
    Tensor out;
    for (int64_t d : t.dims()) {
        if (d < 0) throw ModelError(where, "", "tensor has a negative dimension");
        out.shape.push_back(d);
    }
    if (t.data_location() == TP::EXTERNAL) throw ModelError(where, "", "tensors with external data are not supported");
    const bool raw = t.has_raw_data();
    switch (t.data_type()) {
        case TP::FLOAT:
            out.type = DType::floating;
            if (raw)
                append_raw<float>(t.raw_data(), out.data, where);
            else
                out.data.assign(t.float_data().begin(), t.float_data().end());
            break;
        case TP::DOUBLE:
            out.type = DType::floating;
            if (raw)
                append_raw<double>(t.raw_data(), out.data, where);
            else
                for (double v : t.double_data()) out.data.push_back(static_cast<float>(v));
            break;
        case TP::INT64:
            out.type = DType::integer;
            if (raw)
                append_raw<int64_t>(t.raw_data(), out.data, where);
            else
                for (int64_t v : t.int64_data()) out.data.push_back(static_cast<float>(v));
            break;
        case TP::INT32:
        case TP::INT16:
        case TP::INT8:
        case TP::UINT8:
        case TP::UINT16:
        case TP::BOOL: {
            out.type = t.data_type() == TP::BOOL ? DType::boolean : DType::integer;
            if (raw) {
                switch (t.data_type()) {
                    case TP::INT32:
                        append_raw<int32_t>(t.raw_data(), out.data, where);
                        break;
                    case TP::INT16:
                        append_raw<int16_t>(t.raw_data(), out.data, where);
                        break;
                    case TP::INT8:
                        append_raw<int8_t>(t.raw_data(), out.data, where);
                        break;
                    case TP::UINT16:
                        append_raw<uint16_t>(t.raw_data(), out.data, where);
                        break;
                    default:
                        append_raw<uint8_t>(t.raw_data(), out.data, where);
                        break;
                }
            } else {
                for (int32_t v : t.int32_data()) out.data.push_back(static_cast<float>(v));
            }
            break;
        }
        default:
            throw ModelError(where, "", "tensor element type " + std::to_string(t.data_type()) + " is not supported");
    }
    if (static_cast<int64_t>(out.data.size()) != out.size()) {
        // Scalars may be stored without dims; anything else must match.
        if (!(out.shape.empty() && out.data.size() == 1))
            throw ModelError(where, "",
                             "tensor data holds " + std::to_string(out.data.size()) + " elements for shape " +
                                 shape_text(out.shape));
    }
    return out;
}

std::unique_ptr<Graph> load_graph(const ModelSpec& spec) {
    auto gptr = std::make_unique<Graph>();
    Graph& g = *gptr;
    if (spec.bytes.empty() || !g.model.ParseFromString(spec.bytes) || !g.model.has_graph())
        throw ModelError("", "", "the model bytes are not a valid ONNX model");
    if (spec.edit) spec.edit(g.model);

    for (const auto& os : g.model.opset_import())
        if (os.domain().empty() || os.domain() == "ai.onnx") g.opset = os.version();
    if (g.opset < 11 || g.opset > 18)
        throw ModelError("", "", "opset " + std::to_string(g.opset) + " is not supported (11 to 18 are)");

    const auto& gp = g.model.graph();
    for (const auto& init : gp.initializer()) {
        const int id = g.id_of(init.name());
        g.initializers[id] = tensor_from_proto(init, init.name());
    }
    for (const auto& in : gp.input()) {
        const int id = g.id_of(in.name());
        if (!g.initializers[id]) g.graph_inputs.push_back(id);
    }

    // Kahn's algorithm keeps the file order among ready nodes.
    const int n = gp.node_size();
    std::vector<Node> nodes(n);
    std::unordered_map<int, int> producer;
    for (int i = 0; i < n; ++i) {
        const auto& np = gp.node(i);
        Node& node = nodes[i];
        node.proto = &np;
        node.op = np.op_type();
        node.kind = parse_op(node.op);
        node.name = np.name().empty() ? np.op_type() + "#" + std::to_string(i) : np.name();
        if (!np.domain().empty() && np.domain() != "ai.onnx")
            node.fail("operator domain '" + np.domain() + "' is not supported");
        for (const auto& s : np.input()) node.inputs.push_back(s.empty() ? -1 : g.id_of(s));
        for (const auto& s : np.output()) {
            const int id = s.empty() ? -1 : g.id_of(s);
            node.outputs.push_back(id);
            if (id < 0) continue;
            if (producer.count(id) || g.initializers[id]) node.fail("value '" + s + "' is produced twice");
            producer[id] = i;
        }
    }
    std::vector<int> pending(n, 0);
    std::vector<std::vector<int>> users(n);
    for (int i = 0; i < n; ++i) {
        std::set<int> deps;
        for (int v : nodes[i].inputs) {
            auto it = producer.find(v);
            if (v >= 0 && it != producer.end()) deps.insert(it->second);
        }
        pending[i] = static_cast<int>(deps.size());
        for (int d : deps) users[d].push_back(i);
    }
    std::set<int> ready;
    for (int i = 0; i < n; ++i)
        if (!pending[i]) ready.insert(i);
    while (!ready.empty()) {
        const int i = *ready.begin();
        ready.erase(ready.begin());
        g.nodes.push_back(std::move(nodes[i]));
        for (int u : users[i])
            if (--pending[u] == 0) ready.insert(u);
    }
    if (static_cast<int>(g.nodes.size()) != n) throw ModelError("", "", "the graph has a cycle");
    return gptr;
}

}  // namespace korvel::onnx
