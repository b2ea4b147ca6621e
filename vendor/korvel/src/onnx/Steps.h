#pragma once
// Steps of a streaming plan, run over one arena, each step one operator (or a delay line) on one frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "onnx/Kernel.h"

namespace korvel::onnx {

// Where a kernel operand lives: a model constant, an arena offset, or nowhere (absent).
struct BufferRef {
    const float* constant = nullptr;
    size_t offset = SIZE_MAX;
    static BufferRef arena(size_t off) { return {nullptr, off}; }
    static BufferRef fixed(const float* p) { return {p, SIZE_MAX}; }
};

struct RunContext {
    float* arena;
    float* scratch;
    const float* const* in_pool;
    float* const* out_pool;
    int64_t frame;  // runs before this one
};

class Step {
public:
    virtual ~Step() = default;
    virtual void run(const RunContext& ctx) const = 0;
};

// A kernel on per-frame buffers.
class KernelStep : public Step {
public:
    KernelStep(KernelFn fn, size_t in_pool, size_t out_pool) : fn_(std::move(fn)), in_(in_pool), out_(out_pool) {}
    void run(const RunContext& c) const override { fn_(c.in_pool + in_, c.out_pool + out_, c.scratch); }

private:
    KernelFn fn_;
    size_t in_, out_;
};

// Emits the frame it received `frames` runs ago.
class DelayStep : public Step {
public:
    DelayStep(size_t in, size_t out, size_t ring, size_t size, int64_t frames)
        : in_(in), out_(out), ring_(ring), size_(size), frames_(frames) {}
    void run(const RunContext& c) const override;

private:
    size_t in_, out_, ring_, size_;
    int64_t frames_;
};

// Keeps the last W frames along the streaming axis and runs a kernel on that window. Frames from
// before the stream's start enter as zeros: they stand for the graph's own zero padding.
class WindowStep : public Step {
public:
    WindowStep(KernelFn fn, size_t in, size_t window, int64_t outer, int64_t inner, int64_t width, int64_t in_delay,
               size_t in_pool, size_t out_pool)
        : fn_(std::move(fn)),
          in_(in),
          win_(window),
          outer_(outer),
          inner_(inner),
          width_(width),
          delay_(in_delay),
          in_pool_(in_pool),
          out_pool_(out_pool) {}
    void run(const RunContext& c) const override;

private:
    KernelFn fn_;
    size_t in_, win_;
    int64_t outer_, inner_, width_, delay_;
    size_t in_pool_, out_pool_;
};

// Padding along the streaming axis: frames that stand before the input's first frame are all `value`.
class PadTimeStep : public Step {
public:
    PadTimeStep(KernelFn fn, size_t out, size_t out_size, float value, int64_t in_delay, size_t in_pool,
                size_t out_pool)
        : fn_(std::move(fn)),
          out_(out),
          out_size_(out_size),
          value_(value),
          delay_(in_delay),
          in_pool_(in_pool),
          out_pool_(out_pool) {}
    void run(const RunContext& c) const override;

private:
    KernelFn fn_;
    size_t out_, out_size_;
    float value_;
    int64_t delay_;
    size_t in_pool_, out_pool_;
};

// A recurrent layer along the streaming axis, one step per frame. The state starts from the
// initial state at the input's first frame and does not move before it.
class RecurrentStep : public Step {
public:
    RecurrentStep(KernelFn fn, size_t y, size_t y_size, std::vector<size_t> state, std::vector<BufferRef> init,
                  size_t state_size, int64_t in_delay, size_t in_pool, size_t out_pool)
        : fn_(std::move(fn)),
          y_(y),
          y_size_(y_size),
          state_(std::move(state)),
          init_(std::move(init)),
          state_size_(state_size),
          delay_(in_delay),
          in_pool_(in_pool),
          out_pool_(out_pool) {}
    void run(const RunContext& c) const override;

private:
    KernelFn fn_;
    size_t y_, y_size_;
    std::vector<size_t> state_;
    std::vector<BufferRef> init_;
    size_t state_size_;
    int64_t delay_;
    size_t in_pool_, out_pool_;
};

}  // namespace korvel::onnx
