#pragma once

#include <string>

namespace wexlo {

// The outcome of one privileged run.
struct PrivResult {
    enum class Kind { ok, canceled, failed };

    Kind kind = Kind::ok;
    std::string message;  // failed only

    static PrivResult ok() { return {Kind::ok, {}}; }
    static PrivResult canceled() { return {Kind::canceled, {}}; }
    static PrivResult failed(std::string message) { return {Kind::failed, std::move(message)}; }

    bool operator==(const PrivResult&) const = default;
};

}  // namespace wexlo
