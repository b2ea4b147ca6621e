#include "korvel/LogChannel.h"

#include <deque>
#include <mutex>

namespace korvel::log {
namespace detail {

struct ChannelState {
    std::mutex mutex;
    std::deque<LogMessage> queue;
    bool receiver_alive = true;
};

}  // namespace detail

bool LogSender::send(LogMessage message) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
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

std::pair<LogSender, LogReceiver> make_log_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {LogSender(state), LogReceiver(state)};
}

}  // namespace korvel::log
