#include "korvel/onnx/StreamingModel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "onnx/StreamingModelImpl.h"

namespace korvel::onnx {

namespace {

std::string errorText(const std::string& node, const std::string& op, const std::string& reason) {
    if (node.empty()) return reason;
    return "node '" + node + "' (" + op + "): " + reason;
}

}  // namespace

// 8-bit weights keep the shipped model's SI-SDR to within 0.05 dB of 32-bit ones (KorvelInt8Check)
// and take a quarter of the bytes that every frame reads.
WeightPrecision defaultWeightPrecision() noexcept { return WeightPrecision::int8; }

WeightPrecision resolveWeightPrecision(WeightPrecision requested) {
    if (requested != WeightPrecision::automatic) return requested;
    const char* env = std::getenv("KORVEL_ONNX_WEIGHTS");
    const std::string chosen = env ? env : "";
    if (chosen == "fp32") return WeightPrecision::fp32;
    if (chosen == "fp16") return WeightPrecision::fp16;
    if (chosen == "int8") return WeightPrecision::int8;
    return defaultWeightPrecision();
}

ModelError::ModelError(std::string node, std::string opType, std::string reason)
    : std::runtime_error(errorText(node, opType, reason)),
      node_(std::move(node)),
      opType_(std::move(opType)),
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
    impl->outNames = spec.outputs;
    impl->graph = loadGraph(spec);
    impl->kernelContext = KernelContext{impl->graph->opset, resolveWeightPrecision(spec.weights)};
    size_t constantBytes = 0;
    for (const auto& t : impl->graph->initializers)
        if (t) constantBytes += sizeof(float) * t->data.size();
    impl->weightArena = std::make_unique<WeightArena>(constantBytes);
    impl->kernelContext.weights = impl->weightArena.get();
    impl->bindDeclarations();
    impl->analyse();
    impl->plan();
    return std::make_shared<const StreamingModel>(std::move(impl));
}

size_t StreamingModel::inputCount() const noexcept { return impl_->inIds.size(); }
size_t StreamingModel::outputCount() const noexcept { return impl_->outIds.size(); }
const std::string& StreamingModel::inputName(size_t i) const { return impl_->decls.at(i).name; }
const std::string& StreamingModel::outputName(size_t i) const { return impl_->outNames.at(i); }
const std::vector<int64_t>& StreamingModel::inputShape(size_t i) const { return impl_->inFrame.at(i); }
const std::vector<int64_t>& StreamingModel::outputShape(size_t i) const { return impl_->outFrame.at(i); }
size_t StreamingModel::inputSize(size_t i) const { return static_cast<size_t>(numel(impl_->inFrame.at(i))); }
size_t StreamingModel::outputSize(size_t i) const { return static_cast<size_t>(numel(impl_->outFrame.at(i))); }
int StreamingModel::outputStreamAxis(size_t i) const { return impl_->outAxis.at(i); }
int64_t StreamingModel::outputDelay(size_t i) const { return impl_->outDelay.at(i); }
size_t StreamingModel::arenaBytes() const noexcept {
    return sizeof(float) * (impl_->arenaFloats + impl_->scratchFloats);
}
size_t StreamingModel::weightBytes() const noexcept { return impl_->weightBytes; }
WeightPrecision StreamingModel::weightPrecision() const noexcept { return impl_->kernelContext.precision; }

std::unique_ptr<StreamingState> StreamingModel::newState() const {
    auto s = std::make_unique<StreamingState::Impl>();
    s->arena.assign(impl_->arenaFloats, 0.f);
    s->scratch.assign(std::max<size_t>(impl_->scratchFloats, 1), 0.f);
    auto resolve = [&](const BufferRef& r) -> float* {
        if (r.constant) return const_cast<float*>(r.constant);
        if (r.offset == SIZE_MAX) return nullptr;
        return s->arena.data() + r.offset;
    };
    for (const auto& r : impl_->inPool) s->inPool.push_back(resolve(r));
    for (const auto& r : impl_->outPool) s->outPool.push_back(resolve(r));
    return std::unique_ptr<StreamingState>(new StreamingState(std::move(s)));
}

void StreamingModel::Impl::loadInputs(StreamingState::Impl& s, const float* const* inputs) const {
    for (size_t i = 0; i < inSlot.size(); ++i)
        std::memcpy(s.arena.data() + inSlot[i], inputs[i], sizeof(float) * static_cast<size_t>(numel(inFrame[i])));
}

void StreamingModel::Impl::storeOutputs(StreamingState::Impl& s, float* const* outputs) const {
    for (size_t i = 0; i < outSlot.size(); ++i) {
        const size_t count = static_cast<size_t>(numel(outFrame[i]));
        if (s.frame < outDelay[i])
            std::fill(outputs[i], outputs[i] + count, 0.f);
        else if (outSlot[i] == SIZE_MAX)
            std::memcpy(outputs[i], facts[outIds[i]].value->data.data(), sizeof(float) * count);
        else
            std::memcpy(outputs[i], s.arena.data() + outSlot[i], sizeof(float) * count);
    }
    ++s.frame;
}

void StreamingModel::run(StreamingState& state, const float* const* inputs, float* const* outputs) const {
    StreamingState::Impl& s = *state.impl_;
    impl_->loadInputs(s, inputs);
    const RunContext ctx{s.arena.data(), s.scratch.data(), s.inPool.data(), s.outPool.data(), s.frame};
    for (const auto& step : impl_->steps) step->run(ctx);
    impl_->storeOutputs(s, outputs);
}

void StreamingModel::runTimed(StreamingState& state, const float* const* inputs, float* const* outputs,
                              double* stepSeconds) const {
    using Clock = std::chrono::steady_clock;
    StreamingState::Impl& s = *state.impl_;
    impl_->loadInputs(s, inputs);
    const RunContext ctx{s.arena.data(), s.scratch.data(), s.inPool.data(), s.outPool.data(), s.frame};
    for (size_t j = 0; j < impl_->steps.size(); ++j) {
        const auto t0 = Clock::now();
        impl_->steps[j]->run(ctx);
        stepSeconds[j] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    impl_->storeOutputs(s, outputs);
}

const std::vector<std::string>& StreamingModel::stepLabels() const noexcept { return impl_->stepLabels; }

std::vector<int64_t> StreamingModel::offlineOutputShape(size_t i, int64_t T) const {
    std::vector<int64_t> s;
    for (const auto& a : impl_->outAffine.at(i)) s.push_back(a.at(T));
    return s;
}

std::vector<std::vector<float>> StreamingModel::runOffline(const std::vector<const float*>& inputs, int64_t T) const {
    const Impl& m = *impl_;
    if (inputs.size() != m.inIds.size()) throw std::invalid_argument("runOffline: wrong number of inputs");
    std::vector<Shape> shapes;
    for (const auto& d : m.decls) {
        Shape s;
        for (const Dim& dim : d.shape) s.push_back(dim.streaming ? T : dim.value);
        shapes.push_back(s);
    }
    Evaluation ev = evaluate(*m.graph, m.inIds, shapes, &inputs, m.kernelContext.precision);
    std::vector<std::vector<float>> out;
    for (int v : m.outIds) out.push_back(ev.consts[v] ? ev.consts[v]->data : ev.data[v]);
    return out;
}

}  // namespace korvel::onnx
