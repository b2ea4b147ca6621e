#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "NCBarKit/MainThread/Scheduler.h"

namespace wexlo {

// A coroutine on the main thread whose waits go through the scheduler, so sleeps follow the
// manual clock in tests. A task starts on the scheduler's next turn once `MainTaskGroup::start`
// has taken it, runs to its end even when nobody keeps its handle, and a cancelled task ends
// its current sleep at once (the code after the sleep still runs and checks `isCancelled()`).
// The group owns every frame: destroying the group destroys tasks that have not finished.
template <typename T>
class MainTask;
class MainTaskGroup;

namespace detail {

struct MainTaskState {
    enum class Suspension { none, sleeping, awaiting };

    Scheduler* scheduler = nullptr;
    std::coroutine_handle<> frame;
    bool started = false;
    bool done = false;
    bool cancelled = false;
    Suspension suspension = Suspension::none;
    ScheduledTask wakeUp;
    std::vector<std::weak_ptr<MainTaskState>> waiters;

    ~MainTaskState() {
        wakeUp.cancel();
        if (frame) {
            frame.destroy();
        }
    }

    // Resumes the frame on the scheduler's next turn.
    void resumeSoon(Scheduler::Duration delay = Scheduler::Duration::zero()) {
        std::weak_ptr<MainTaskState> weak = self;
        wakeUp = scheduler->after(delay, [weak] {
            if (auto state = weak.lock(); state && !state->done) {
                state->suspension = Suspension::none;
                state->frame.resume();
            }
        });
    }
    void finished() {
        done = true;
        for (auto& waiter : waiters) {
            if (auto state = waiter.lock()) {
                state->resumeSoon();
            }
        }
        waiters.clear();
    }

    std::weak_ptr<MainTaskState> self;
};

template <typename T>
struct MainTaskPromiseBase {
    std::optional<T> value;
    void return_value(T result) { value = std::move(result); }
};
template <>
struct MainTaskPromiseBase<void> {
    void return_void() {}
};

}  // namespace detail

template <typename T = void>
class MainTask {
public:
    struct promise_type : detail::MainTaskPromiseBase<T> {
        // The state owns the frame, so the frame only points back at it.
        detail::MainTaskState* state = nullptr;

        MainTask get_return_object() {
            auto shared = std::make_shared<detail::MainTaskState>();
            shared->self = shared;
            shared->frame = std::coroutine_handle<promise_type>::from_promise(*this);
            state = shared.get();
            return MainTask(std::move(shared), this);
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Final {
                bool await_ready() noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> handle) noexcept {
                    handle.promise().state->finished();
                }
                void await_resume() noexcept {}
            };
            return Final{};
        }
        void unhandled_exception() { std::terminate(); }
    };

    MainTask() = default;

    bool valid() const { return state_ != nullptr; }
    bool isDone() const { return state_ && state_->done; }
    void cancel() const {
        if (!state_ || state_->done) {
            return;
        }
        state_->cancelled = true;
        if (state_->suspension == detail::MainTaskState::Suspension::sleeping) {
            state_->resumeSoon();
        }
    }

    struct Awaiter {
        std::shared_ptr<detail::MainTaskState> awaited;
        promise_type* promise;
        bool await_ready() const { return awaited->done; }
        template <typename P>
        void await_suspend(std::coroutine_handle<P> waiting) {
            auto* state = waiting.promise().state;
            state->suspension = detail::MainTaskState::Suspension::awaiting;
            awaited->waiters.push_back(state->self);
        }
        T await_resume() const {
            if constexpr (!std::is_void_v<T>) {
                return *promise->value;
            }
        }
    };

    // Waits for this task's result from inside another task.
    Awaiter operator co_await() const { return Awaiter{state_, promise_}; }

    bool operator==(const MainTask& other) const { return state_ == other.state_; }

private:
    friend class MainTaskGroup;
    MainTask(std::shared_ptr<detail::MainTaskState> state, promise_type* promise)
        : state_(std::move(state)), promise_(promise) {}

    std::shared_ptr<detail::MainTaskState> state_;
    promise_type* promise_ = nullptr;  // lives as long as the state's frame
};

// Awaitables for use inside a task.
struct MainTaskSleep {
    Scheduler::Duration delay;
    bool await_ready() const { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> handle) {
        auto* state = handle.promise().state;
        state->suspension =
            state->cancelled ? detail::MainTaskState::Suspension::none : detail::MainTaskState::Suspension::sleeping;
        state->resumeSoon(state->cancelled ? Scheduler::Duration::zero() : delay);
    }
    void await_resume() const {}
};

struct MainTaskCancelled {
    bool value = false;
    bool await_ready() const { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        value = handle.promise().state->cancelled;
        return false;
    }
    bool await_resume() const { return value; }
};

// Only trivial members: GCC 12 mishandles awaiters that own resources.
struct MainTaskCurrent {
    detail::MainTaskState* state = nullptr;
    bool await_ready() const { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        state = handle.promise().state;
        return false;
    }
    detail::MainTaskState* await_resume() const { return state; }
};

// Sleeps on the scheduler's clock; an interrupted sleep returns normally.
inline MainTaskSleep sleepFor(Scheduler::Duration delay) { return {delay}; }
// Whether the running task has been cancelled.
inline MainTaskCancelled isCancelled() { return {}; }
// The running task, for `cancellationOf`.
inline MainTaskCurrent currentTask() { return {}; }
// A function that tells whether `task` has been cancelled (or is gone), for code it hands on.
inline std::function<bool()> cancellationOf(detail::MainTaskState* task) {
    std::weak_ptr<detail::MainTaskState> weak = task->self;
    return [weak] {
        auto state = weak.lock();
        return !state || state->cancelled;
    };
}

// Owns the frames of the tasks it started.
class MainTaskGroup {
public:
    explicit MainTaskGroup(Scheduler& scheduler) : scheduler_(scheduler) {}
    MainTaskGroup(const MainTaskGroup&) = delete;
    MainTaskGroup& operator=(const MainTaskGroup&) = delete;

    template <typename T>
    MainTask<T> start(MainTask<T> task) {
        std::erase_if(live_, [](const auto& state) { return state->done; });
        task.state_->scheduler = &scheduler_;
        task.state_->started = true;
        live_.push_back(task.state_);
        task.state_->resumeSoon();
        return task;
    }

private:
    Scheduler& scheduler_;
    std::vector<std::shared_ptr<detail::MainTaskState>> live_;
};

}  // namespace wexlo
