#include "korvel/LogChannel.h"

#include <deque>
#include <mutex>

namespace korvel::log {
namespace detail {

struct ChannelState {
    std::mutex mutex;
    std::deque<LogMessage> queue;
    std::size_t capacity = log_channel_capacity;
    std::uint64_t dropped = 0;
    bool receiver_alive = true;
};

}  // namespace detail

bool LogSender::send(LogMessage message) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (state_->queue.size() >= state_->capacity) {
        state_->queue.pop_front();
        ++state_->dropped;
    }
    state_->queue.push_back(std::move(message));
    return true;
}

LogReceiver::~LogReceiver() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
}

std::optional<LogMessage> LogReceiver::try_recv() const {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    LogMessage message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
}

std::uint64_t LogReceiver::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

std::pair<LogSender, LogReceiver> make_log_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {LogSender(state), LogReceiver(state)};
}

}  // namespace korvel::log
