#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvel/Log.h"

namespace korvel::log {

// One log record as it travels from the logger to a C handle.
struct LogMessage {
    Level level;
    std::string text;
    std::optional<std::string> module_path;
    std::optional<std::uint32_t> line;
};

namespace detail {
struct ChannelState;
}

// Messages a channel holds before it drops the oldest: a host that never drains its handle's
// log must not make the library grow without limit.
inline constexpr std::size_t log_channel_capacity = 1024;

// Sending end of a bounded channel; may be used from any thread.
class LogSender {
public:
    explicit LogSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    // Queues the message, dropping the oldest queued one when the channel is full; false (and the
    // message is dropped) when the receiver is gone.
    bool send(LogMessage message) const;

private:
    std::shared_ptr<detail::ChannelState> state_;
};

// Receiving end. Destroying it makes every later send fail.
class LogReceiver {
public:
    explicit LogReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    ~LogReceiver();
    LogReceiver(LogReceiver&&) noexcept = default;
    LogReceiver& operator=(LogReceiver&&) noexcept = default;
    LogReceiver(const LogReceiver&) = delete;
    LogReceiver& operator=(const LogReceiver&) = delete;

    // The oldest queued message, without waiting.
    std::optional<LogMessage> try_recv() const;
    // Messages dropped so far because the channel was full.
    std::uint64_t dropped() const;

private:
    std::shared_ptr<detail::ChannelState> state_;
};

// capacity 0 is taken as 1.
std::pair<LogSender, LogReceiver> make_log_channel(std::size_t capacity = log_channel_capacity);

}  // namespace korvel::log
