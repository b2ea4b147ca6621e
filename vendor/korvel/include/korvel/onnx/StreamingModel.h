#pragma once
// Streaming ONNX inference: a graph with one symbolic time axis "S" runs one frame per call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace onnx {
class ModelProto;
}

namespace korvel::onnx {

// One axis of a declared input: a fixed size, or the streaming axis "S".
struct Dim {
    int64_t value = 1;
    bool streaming = false;

    static Dim fixed(int64_t v) { return Dim{v, false}; }
    static Dim stream() { return Dim{1, true}; }
};

// A declared graph input (32-bit float); exactly one axis may be streaming.
struct InputDecl {
    std::string name;
    std::vector<Dim> shape;
};

// How the weights of matrix products and recurrent layers are stored (convolutions keep 32-bit
// floats). Halves (IEEE binary16) halve the memory those weights take and the traffic of every
// frame that finds them out of cache; 8-bit integers (symmetric, one scale per output column,
// chosen at creation) quarter them. Kernels widen them to 32-bit floats and compute in those.
// `automatic` takes KORVEL_ONNX_WEIGHTS ("fp32", "fp16" or "int8") from the environment at
// creation, else the library's default, default_weight_precision().
enum class WeightPrecision { automatic, fp32, fp16, int8 };
WeightPrecision default_weight_precision() noexcept;
// What a model created now with `requested` uses.
WeightPrecision resolve_weight_precision(WeightPrecision requested);

struct ModelSpec {
    std::string bytes;                 // serialized ModelProto
    std::vector<InputDecl> inputs;     // matched by name, kept in this order
    std::vector<std::string> outputs;  // matched by name, kept in this order
    // Optional: called on the parsed model before analysis (e.g. to append a reduction node).
    std::function<void(::onnx::ModelProto&)> edit;
    WeightPrecision weights = WeightPrecision::automatic;
    // Storage of the products whose result reaches an output through elementwise and layout
    // operators only (a decoder's last layer). Their rounding goes straight into the result:
    // `automatic` keeps them in halves where `weights` resolve to int8, else as `weights`.
    WeightPrecision output_weights = WeightPrecision::automatic;
};

// Creation failure. node/op_type are empty for model-level problems.
class ModelError : public std::runtime_error {
public:
    ModelError(std::string node, std::string op_type, std::string reason);
    const std::string& node() const noexcept { return node_; }
    const std::string& op_type() const noexcept { return op_type_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string node_, op_type_, reason_;
};

// Per-stream state: the memory arena plus persistent state (windows, recurrent state, frame count).
class StreamingState {
public:
    ~StreamingState();
    StreamingState(const StreamingState&) = delete;
    StreamingState& operator=(const StreamingState&) = delete;
    // Back to the state of a fresh stream (zeroed), allocating nothing.
    void reset();
    // Frames run so far.
    int64_t frames() const noexcept;

private:
    friend class StreamingModel;
    struct Impl;
    explicit StreamingState(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A prepared graph. Immutable after create; one model may serve many states (one thread per state).
//
// Contract: with Y = G(x) evaluated offline over a whole sequence, run number n (from 0) writes
// Y[n - output_delay(i)] into output i when n >= output_delay(i), and zeros before that.
class StreamingModel {
public:
    static std::shared_ptr<const StreamingModel> create(const ModelSpec& spec);  // throws ModelError
    ~StreamingModel();

    size_t input_count() const noexcept;
    size_t output_count() const noexcept;
    const std::string& input_name(size_t i) const;
    const std::string& output_name(size_t i) const;
    // Per-frame shapes (the streaming axis has length 1).
    const std::vector<int64_t>& input_shape(size_t i) const;
    const std::vector<int64_t>& output_shape(size_t i) const;
    size_t input_size(size_t i) const;   // elements per frame
    size_t output_size(size_t i) const;  // elements per frame
    // Axis of the streaming dimension in output i, or -1 when the output has none.
    int output_stream_axis(size_t i) const;
    // Frames between an input frame and the output frame that corresponds to it.
    int64_t output_delay(size_t i) const;

    std::unique_ptr<StreamingState> new_state() const;
    // One frame: inputs[i] holds input_size(i) floats, outputs[i] receives output_size(i) floats.
    // Allocates nothing; deterministic.
    void run(StreamingState& state, const float* const* inputs, float* const* outputs) const;

    // For profiles: one label per step of the plan (operator and node name), and a run that also
    // adds each step's wall time in seconds to step_seconds[j], one entry per label.
    const std::vector<std::string>& step_labels() const noexcept;
    void run_timed(StreamingState& state, const float* const* inputs, float* const* outputs,
                   double* step_seconds) const;

    // Whole-sequence evaluation with S = frames (inputs laid out in the declared shapes with S = frames), with
    // the model's weight storage.
    // Each result holds the output's full offline tensor, shape from offline_output_shape.
    std::vector<std::vector<float>> run_offline(const std::vector<const float*>& inputs, int64_t frames) const;
    std::vector<int64_t> offline_output_shape(size_t i, int64_t frames) const;

    // Bytes of the per-state arena (activations, windows, recurrent state) and of the prepared weights.
    size_t arena_bytes() const noexcept;
    size_t weight_bytes() const noexcept;
    // The storage chosen at creation (never `automatic`).
    WeightPrecision weight_precision() const noexcept;

    struct Impl;
    explicit StreamingModel(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::onnx
