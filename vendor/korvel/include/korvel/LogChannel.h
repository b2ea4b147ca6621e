#pragma once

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

// Sending end of an unbounded channel; may be used from any thread.
class LogSender {
public:
    explicit LogSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    // Queues the message; false (and the message is dropped) when the receiver is gone.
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

private:
    std::shared_ptr<detail::ChannelState> state_;
};

std::pair<LogSender, LogReceiver> make_log_channel();

}  // namespace korvel::log
