#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace wexlo {

// The handle of one delayed task or repeating timer. Dropping the handle cancels the task, so a
// controller holds it as long as the task may still run. Main thread only.
class ScheduledTask {
public:
    // What the scheduler keeps for one task; the handle only observes it.
    struct State {
        std::function<void()> work;
        std::chrono::nanoseconds interval{0};  // zero: runs once
        bool active = true;
        bool running = false;
    };

    ScheduledTask() = default;
    explicit ScheduledTask(std::weak_ptr<State> state) : state_(std::move(state)) {}
    ~ScheduledTask() { cancel(); }

    ScheduledTask(ScheduledTask&& other) noexcept = default;
    ScheduledTask& operator=(ScheduledTask&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ScheduledTask(const ScheduledTask&) = delete;
    ScheduledTask& operator=(const ScheduledTask&) = delete;

    // The task will not run (again). Safe from inside the task itself.
    void cancel();
    // A one-shot task that has neither run nor been cancelled, or a repeating timer still on.
    bool isPending() const;

private:
    std::weak_ptr<State> state_;
};

}  // namespace wexlo
