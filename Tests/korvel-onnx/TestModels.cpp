#include "TestModels.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace testmodels {

using korvel::onnx::InputDecl;
using korvel::onnx::StreamingModel;

GraphBuilder::GraphBuilder(int64_t opset) {
    model.set_ir_version(8);
    auto* os = model.add_opset_import();
    os->set_domain("");
    os->set_version(opset);
    model.mutable_graph()->set_name("g");
}

void GraphBuilder::input(const std::string& name, const std::vector<int64_t>& dims) {
    auto* vi = model.mutable_graph()->add_input();
    vi->set_name(name);
    auto* tt = vi->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(::onnx::TensorProto::FLOAT);
    for (int64_t d : dims) {
        auto* dim = tt->mutable_shape()->add_dim();
        if (d < 0)
            dim->set_dim_param("S");
        else
            dim->set_dim_value(d);
    }
}

void GraphBuilder::output(const std::string& name) { model.mutable_graph()->add_output()->set_name(name); }

void GraphBuilder::initializer(const std::string& name, const std::vector<int64_t>& dims,
                               const std::vector<float>& values) {
    auto* t = model.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(::onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    for (float v : values) t->add_float_data(v);
}

void GraphBuilder::initializerInt(const std::string& name, const std::vector<int64_t>& dims,
                                  const std::vector<int64_t>& values) {
    auto* t = model.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(::onnx::TensorProto::INT64);
    for (int64_t d : dims) t->add_dims(d);
    for (int64_t v : values) t->add_int64_data(v);
}

::onnx::NodeProto& GraphBuilder::node(const std::string& op, const std::vector<std::string>& ins,
                                      const std::vector<std::string>& outs, const std::string& name) {
    auto* n = model.mutable_graph()->add_node();
    n->set_op_type(op);
    n->set_name(name.empty() ? op + std::to_string(model.graph().node_size()) : name);
    for (const auto& i : ins) n->add_input(i);
    for (const auto& o : outs) n->add_output(o);
    return *n;
}

std::string GraphBuilder::bytes() const { return model.SerializeAsString(); }

void attrInts(::onnx::NodeProto& n, const std::string& name, const std::vector<int64_t>& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
}

void attrInt(::onnx::NodeProto& n, const std::string& name, int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::INT);
    a->set_i(v);
}

void attrFloat(::onnx::NodeProto& n, const std::string& name, float v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::FLOAT);
    a->set_f(v);
}

std::vector<float> randomData(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.f, 1.f);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(rng);
    return v;
}

std::string archiveMember(const std::string& path, const std::string& name) {
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    std::string out;
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        struct archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            if (name != archive_entry_pathname(e)) continue;
            out.resize(static_cast<size_t>(archive_entry_size(e)));
            archive_read_data(a, out.data(), out.size());
            break;
        }
    }
    archive_read_free(a);
    return out;
}

namespace {

struct Layout {
    int64_t outer = 1, inner = 1, length = 1;
};

Layout layoutOf(const std::vector<int64_t>& full, int axis) {
    Layout l;
    for (int i = 0; i < static_cast<int>(full.size()); ++i) {
        if (i < axis)
            l.outer *= full[i];
        else if (i > axis)
            l.inner *= full[i];
        else
            l.length = full[i];
    }
    return l;
}

void takeFrame(const std::vector<float>& full, const Layout& l, int64_t t, float* out) {
    for (int64_t o = 0; o < l.outer; ++o)
        for (int64_t i = 0; i < l.inner; ++i) out[o * l.inner + i] = full[(o * l.length + t) * l.inner + i];
}

}  // namespace

double relativeRms(const std::vector<float>& a, const std::vector<float>& ref) {
    double diff = 0.0, norm = 0.0;
    for (size_t i = 0; i < a.size() && i < ref.size(); ++i) {
        diff += (static_cast<double>(a[i]) - ref[i]) * (static_cast<double>(a[i]) - ref[i]);
        norm += static_cast<double>(ref[i]) * ref[i];
    }
    if (a.size() != ref.size()) return INFINITY;
    if (norm == 0.0) return diff == 0.0 ? 0.0 : INFINITY;
    return std::sqrt(diff / norm);
}

void expectStreamingMatchesOffline(const StreamingModel& m, const std::vector<InputDecl>& decls,
                                   const std::vector<std::vector<float>>& inputs, int64_t T, float tol) {
    std::vector<const float*> ptrs;
    for (const auto& in : inputs) ptrs.push_back(in.data());
    const auto offline = m.run_offline(ptrs, T);
    std::vector<Layout> inL;
    std::vector<int> inAxis;
    for (const auto& d : decls) {
        std::vector<int64_t> full;
        int axis = -1;
        for (size_t i = 0; i < d.shape.size(); ++i) {
            full.push_back(d.shape[i].streaming ? T : d.shape[i].value);
            if (d.shape[i].streaming) axis = static_cast<int>(i);
        }
        inAxis.push_back(axis);
        inL.push_back(axis >= 0 ? layoutOf(full, axis) : Layout{});
    }
    auto state = m.new_state();
    std::vector<std::vector<float>> inFrames(inputs.size()), outFrames(m.output_count());
    for (size_t i = 0; i < inputs.size(); ++i) inFrames[i].resize(m.input_size(i));
    for (size_t o = 0; o < m.output_count(); ++o) outFrames[o].assign(m.output_size(o), NAN);
    std::vector<const float*> ip;
    std::vector<float*> op;
    for (auto& f : inFrames) ip.push_back(f.data());
    for (auto& f : outFrames) op.push_back(f.data());
    for (int64_t n = 0; n < T; ++n) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (inAxis[i] >= 0)
                takeFrame(inputs[i], inL[i], n, inFrames[i].data());
            else
                inFrames[i] = inputs[i];
        }
        m.run(*state, ip.data(), op.data());
        for (size_t o = 0; o < m.output_count(); ++o) {
            const int64_t D = m.output_delay(o);
            const int axis = m.output_stream_axis(o);
            if (n < D || axis < 0) {
                if (n < D) {
                    for (float v : outFrames[o])
                        ASSERT_EQ(v, 0.f) << m.output_name(o) << " run " << n << " before the delay";
                }
                continue;
            }
            const Layout l = layoutOf(m.offline_output_shape(o, T), axis);
            const int64_t t = n - D;
            if (t >= l.length) continue;
            std::vector<float> expect(m.output_size(o));
            takeFrame(offline[o], l, t, expect.data());
            for (size_t k = 0; k < expect.size(); ++k)
                ASSERT_NEAR(outFrames[o][k], expect[k], tol * (1.f + std::fabs(expect[k])))
                    << m.output_name(o) << " run " << n << " (frame " << t << ") element " << k << " T=" << T;
        }
    }
}

}  // namespace testmodels
