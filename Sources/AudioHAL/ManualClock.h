#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wexlo::hal {

class SerialQueue;

// Timed work that runs on the thread which advances a manual clock (a test's main thread), as
// opposed to a queue's own thread.
class ManualClockClient {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~ManualClockClient() = default;
    // The earliest deadline of work still to run, if any. Called with the clock's lock held:
    // it must not read the clock.
    virtual std::optional<time_point> nextDeadline() = 0;
    // Runs everything due at `now`. Called without the clock's lock.
    virtual void runDue(time_point now) = 0;
};

// Time for queues that tests drive by hand. Delayed work on a queue that uses this clock becomes
// due only when `advance` moves the clock past its deadline; `advance` hands it to the queue
// before returning, so work submitted afterwards runs after it. Attached clients run their work
// inside `advance`, each item with the clock standing at that item's deadline, so work that one
// item schedules within the step runs in the same step.
class ManualClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    time_point now() const;
    void advance(std::chrono::nanoseconds by);

    // A client must detach before it goes away and must not detach while `advance` runs on
    // another thread.
    void attach(ManualClockClient* client);
    void detach(ManualClockClient* client);

private:
    friend class SerialQueue;
    void attach(SerialQueue* queue);
    void detach(SerialQueue* queue);
    void moveToLocked(time_point when);

    mutable std::mutex mutex_;
    time_point now_{};
    std::vector<SerialQueue*> queues_;
    std::vector<ManualClockClient*> clients_;
};

}  // namespace wexlo::hal
