#pragma once

#include <functional>
#include <string>

namespace wexlo::hal {

// Where property notifications are delivered: a serial executor. `SerialQueue` is one; the
// application's main loop provides another.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;

    // Runs `work` later on the queue, after everything submitted before it.
    virtual void async(std::function<void()> work) = 0;
    // True when the calling thread is running this queue's work.
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

}  // namespace wexlo::hal
