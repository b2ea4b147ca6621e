#pragma once

#include <atomic>

namespace wexlo {

// Noise removal on or off. Written by the control side, read by audio threads once per
// engine frame; bypass skips only the engine call, never the delay.
class BypassFlag {
public:
    BypassFlag() = default;
    BypassFlag(const BypassFlag&) = delete;
    BypassFlag& operator=(const BypassFlag&) = delete;

    bool isBypassed() const { return bypassed_.load(std::memory_order_relaxed); }
    void setBypassed(bool bypassed) { bypassed_.store(bypassed, std::memory_order_relaxed); }

private:
    std::atomic<bool> bypassed_{false};
};

}  // namespace wexlo
