#include "korvel/onnx/StreamingModel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "onnx/StreamingModelImpl.h"

namespace korvel::onnx {

namespace {

std::string error_text(const std::string& node, const std::string& op, const std::string& reason) {
    if (node.empty()) return reason;
    return "node '" + node + "' (" + op + "): " + reason;
}

}  // namespace

// 8-bit weights keep the shipped model's SI-SDR to within 0.05 dB of 32-bit ones (KorvelInt8Check)
// and take a quarter of the bytes that every frame reads.
WeightPrecision default_weight_precision() noexcept { return WeightPrecision::int8; }

WeightPrecision resolve_weight_precision(WeightPrecision requested) {
    if (requested != WeightPrecision::automatic) return requested;
    const char* env = std::getenv("KORVEL_ONNX_WEIGHTS");
    const std::string chosen = env ? env : "";
    if (chosen == "fp32") return WeightPrecision::fp32;
    if (chosen == "fp16") return WeightPrecision::fp16;
    if (chosen == "int8") return WeightPrecision::int8;
    return default_weight_precision();
}

ModelError::ModelError(std::string node, std::string op_type, std::string reason)
    : std::runtime_error(error_text(node, op_type, reason)),
      node_(std::move(node)),
      op_type_(std::move(op_type)),
      reason_(std::move(reason)) {}

StreamingState::StreamingState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingState::~StreamingState() = default;
void StreamingState::reset() {
    std::fill(impl_->arena.begin(), impl_->arena.end(), 0.f);
    std::fill(impl_->scratch.begin(), impl_->scratch.end(), 0.f);
    impl_->frame = 0;
}
int64_t StreamingState::frames() const noexcept { return impl_->frame; }

StreamingModel::StreamingModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingModel::~StreamingModel() = default;

std::shared_ptr<const StreamingModel> StreamingModel::create(const ModelSpec& spec) {
    auto impl = std::make_unique<Impl>();
    impl->decls = spec.inputs;
    impl->out_names = spec.outputs;
    impl->graph = load_graph(spec);
    impl->kernel_context = KernelContext{impl->graph->opset, resolve_weight_precision(spec.weights)};
    size_t constant_bytes = 0;
    for (const auto& t : impl->graph->initializers)
        if (t) constant_bytes += sizeof(float) * t->data.size();
    impl->weight_arena = std::make_unique<WeightArena>(constant_bytes);
    impl->kernel_context.weights = impl->weight_arena.get();
    impl->bind_declarations();
    const WeightPrecision weights = impl->kernel_context.precision;
    const WeightPrecision output_weights = spec.output_weights != WeightPrecision::automatic ? spec.output_weights
                                           : weights == WeightPrecision::int8                ? WeightPrecision::fp16
                                                                                             : weights;
    impl->node_precision = node_precisions(*impl->graph, impl->out_ids, weights, output_weights);
    impl->analyse();
    impl->plan();
    return std::make_shared<const StreamingModel>(std::move(impl));
}

size_t StreamingModel::input_count() const noexcept { return impl_->in_ids.size(); }
size_t StreamingModel::output_count() const noexcept { return impl_->out_ids.size(); }
const std::string& StreamingModel::input_name(size_t i) const { return impl_->decls.at(i).name; }
const std::string& StreamingModel::output_name(size_t i) const { return impl_->out_names.at(i); }
const std::vector<int64_t>& StreamingModel::input_shape(size_t i) const { return impl_->in_frame.at(i); }
const std::vector<int64_t>& StreamingModel::output_shape(size_t i) const { return impl_->out_frame.at(i); }
size_t StreamingModel::input_size(size_t i) const { return static_cast<size_t>(numel(impl_->in_frame.at(i))); }
size_t StreamingModel::output_size(size_t i) const { return static_cast<size_t>(numel(impl_->out_frame.at(i))); }
int StreamingModel::output_stream_axis(size_t i) const { return impl_->out_axis.at(i); }
int64_t StreamingModel::output_delay(size_t i) const { return impl_->out_delay.at(i); }
size_t StreamingModel::arena_bytes() const noexcept {
    return sizeof(float) * (impl_->arena_floats + impl_->scratch_floats);
}
size_t StreamingModel::weight_bytes() const noexcept { return impl_->weight_bytes; }
WeightPrecision StreamingModel::weight_precision() const noexcept { return impl_->kernel_context.precision; }

std::unique_ptr<StreamingState> StreamingModel::new_state() const {
    auto s = std::make_unique<StreamingState::Impl>();
    s->arena.assign(impl_->arena_floats, 0.f);
    s->scratch.assign(std::max<size_t>(impl_->scratch_floats, 1), 0.f);
    auto resolve = [&](const BufferRef& r) -> float* {
        if (r.constant) return const_cast<float*>(r.constant);
        if (r.offset == SIZE_MAX) return nullptr;
        return s->arena.data() + r.offset;
    };
    for (const auto& r : impl_->in_pool) s->in_pool.push_back(resolve(r));
    for (const auto& r : impl_->out_pool) s->out_pool.push_back(resolve(r));
    return std::unique_ptr<StreamingState>(new StreamingState(std::move(s)));
}

void StreamingModel::Impl::load_inputs(StreamingState::Impl& s, const float* const* inputs) const {
    for (size_t i = 0; i < in_slot.size(); ++i)
        std::memcpy(s.arena.data() + in_slot[i], inputs[i], sizeof(float) * static_cast<size_t>(numel(in_frame[i])));
}

void StreamingModel::Impl::store_outputs(StreamingState::Impl& s, float* const* outputs) const {
    for (size_t i = 0; i < out_slot.size(); ++i) {
        const size_t count = static_cast<size_t>(numel(out_frame[i]));
        if (s.frame < out_delay[i])
            std::fill(outputs[i], outputs[i] + count, 0.f);
        else if (out_slot[i] == SIZE_MAX)
            std::memcpy(outputs[i], facts[out_ids[i]].value->data.data(), sizeof(float) * count);
        else
            std::memcpy(outputs[i], s.arena.data() + out_slot[i], sizeof(float) * count);
    }
    ++s.frame;
}

void StreamingModel::run(StreamingState& state, const float* const* inputs, float* const* outputs) const {
    StreamingState::Impl& s = *state.impl_;
    impl_->load_inputs(s, inputs);
    const RunContext ctx{s.arena.data(), s.scratch.data(), s.in_pool.data(), s.out_pool.data(), s.frame};
    for (const auto& step : impl_->steps) step->run(ctx);
    impl_->store_outputs(s, outputs);
}

void StreamingModel::run_timed(StreamingState& state, const float* const* inputs, float* const* outputs,
                               double* step_seconds) const {
    using Clock = std::chrono::steady_clock;
    StreamingState::Impl& s = *state.impl_;
    impl_->load_inputs(s, inputs);
    const RunContext ctx{s.arena.data(), s.scratch.data(), s.in_pool.data(), s.out_pool.data(), s.frame};
    for (size_t j = 0; j < impl_->steps.size(); ++j) {
        const auto t0 = Clock::now();
        impl_->steps[j]->run(ctx);
        step_seconds[j] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    impl_->store_outputs(s, outputs);
}

const std::vector<std::string>& StreamingModel::step_labels() const noexcept { return impl_->step_labels; }

std::vector<int64_t> StreamingModel::offline_output_shape(size_t i, int64_t frames) const {
    std::vector<int64_t> s;
    for (const auto& a : impl_->out_affine.at(i)) s.push_back(a.at(frames));
    return s;
}

std::vector<std::vector<float>> StreamingModel::run_offline(const std::vector<const float*>& inputs,
                                                            int64_t frames) const {
    const Impl& m = *impl_;
    if (inputs.size() != m.in_ids.size()) throw std::invalid_argument("run_offline: wrong number of inputs");
    std::vector<Shape> shapes;
    for (const auto& d : m.decls) {
        Shape s;
        for (const Dim& dim : d.shape) s.push_back(dim.streaming ? frames : dim.value);
        shapes.push_back(s);
    }
    Evaluation ev = evaluate(*m.graph, m.in_ids, shapes, &inputs, &m.node_precision);
    std::vector<std::vector<float>> out;
    for (int v : m.out_ids) out.push_back(ev.consts[v] ? ev.consts[v]->data : ev.data[v]);
    return out;
}

}  // namespace korvel::onnx
