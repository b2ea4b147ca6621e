#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "NCBarKit/Integration/ScheduleAfter.h"

namespace wexlo::testing {

// Main-thread timers on a hand-driven clock.
class ManualTimers {
public:
    ScheduleAfter scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) {
            const uint64_t id = next_++;
            pending_.emplace(id, Entry{now_ + delay, std::move(work)});
            return std::function<void()>([this, id] { pending_.erase(id); });
        };
    }
    void advance(std::chrono::milliseconds by) {
        const auto target = now_ + by;
        for (;;) {
            auto due = pending_.end();
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->second.at <= target && (due == pending_.end() || it->second.at < due->second.at)) {
                    due = it;
                }
            }
            if (due == pending_.end()) {
                break;
            }
            now_ = due->second.at;
            auto work = std::move(due->second.work);
            pending_.erase(due);
            work();
        }
        now_ = target;
    }
    size_t pending() const { return pending_.size(); }

private:
    struct Entry {
        std::chrono::milliseconds at;
        std::function<void()> work;
    };
    std::chrono::milliseconds now_{0};
    uint64_t next_ = 1;
    std::map<uint64_t, Entry> pending_;
};

}  // namespace wexlo::testing
