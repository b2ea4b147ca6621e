#include "onnx/Steps.h"

#include <algorithm>
#include <cstring>

namespace korvel::onnx {

void DelayStep::run(const RunContext& c) const {
    float* slot = c.arena + ring_ + static_cast<size_t>(c.frame % frames_) * size_;
    std::memcpy(c.arena + out_, slot, sizeof(float) * size_);
    std::memcpy(slot, c.arena + in_, sizeof(float) * size_);
}

void WindowStep::run(const RunContext& c) const {
    const bool before = c.frame < delay_;
    const float* src = c.arena + in_;
    float* win = c.arena + win_;
    for (int64_t o = 0; o < outer_; ++o) {
        float* block = win + o * width_ * inner_;
        std::memmove(block, block + inner_, sizeof(float) * static_cast<size_t>((width_ - 1) * inner_));
        float* last = block + (width_ - 1) * inner_;
        if (before)
            std::fill(last, last + inner_, 0.f);
        else
            std::memcpy(last, src + o * inner_, sizeof(float) * static_cast<size_t>(inner_));
    }
    fn_(c.in_pool + in_pool_, c.out_pool + out_pool_, c.scratch);
}

void PadTimeStep::run(const RunContext& c) const {
    if (c.frame < delay_) {
        std::fill(c.arena + out_, c.arena + out_ + out_size_, value_);
        return;
    }
    fn_(c.in_pool + in_pool_, c.out_pool + out_pool_, c.scratch);
}

void RecurrentStep::run(const RunContext& c) const {
    if (c.frame < delay_) {
        std::fill(c.arena + y_, c.arena + y_ + y_size_, 0.f);
        return;
    }
    if (c.frame == delay_) {
        for (size_t i = 0; i < state_.size(); ++i) {
            float* s = c.arena + state_[i];
            const BufferRef& r = init_[i];
            if (r.constant)
                std::memcpy(s, r.constant, sizeof(float) * state_size_);
            else if (r.offset != SIZE_MAX)
                std::memcpy(s, c.arena + r.offset, sizeof(float) * state_size_);
            else
                std::fill(s, s + state_size_, 0.f);
        }
    }
    fn_(c.in_pool + in_pool_, c.out_pool + out_pool_, c.scratch);
}

}  // namespace korvel::onnx
