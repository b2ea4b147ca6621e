#include "NCBarKit/MainThread/QtScheduler.h"

#include <QThread>
#include <algorithm>
#include <limits>

#include "AudioHAL/Precondition.h"

namespace wexlo {

QtScheduler::QtScheduler(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
}

Scheduler::TimePoint QtScheduler::now() const { return Clock::now(); }

ScheduledTask QtScheduler::after(Duration delay, std::function<void()> work) {
    WEXLO_PRECONDITION(QThread::currentThread() == thread(), "tasks are scheduled on the main thread");
    auto handle = timeline_.add(now(), delay, Duration::zero(), std::move(work));
    rearm();
    return handle;
}

ScheduledTask QtScheduler::every(Duration interval, std::function<void()> work) {
    WEXLO_PRECONDITION(QThread::currentThread() == thread(), "tasks are scheduled on the main thread");
    WEXLO_PRECONDITION(interval > Duration::zero(), "a repeating timer needs a positive interval");
    auto handle = timeline_.add(now(), interval, interval, std::move(work));
    rearm();
    return handle;
}

void QtScheduler::fire() {
    firing_ = true;
    timeline_.runDue(now());
    firing_ = false;
    rearm();
}

void QtScheduler::rearm() {
    if (firing_) {
        return;  // fire() re-arms once every due task has run
    }
    const auto next = timeline_.nextDeadline();
    if (!next) {
        timer_.stop();
        return;
    }
    // Rounded up: a timer that fires early would find nothing due and spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(*next - now(), Duration::zero()));
    const auto capped = std::min<std::chrono::milliseconds::rep>(wait.count(), std::numeric_limits<int>::max());
    timer_.start(static_cast<int>(capped));
}

}  // namespace wexlo
