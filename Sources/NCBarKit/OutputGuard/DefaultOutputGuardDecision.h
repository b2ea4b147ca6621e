#pragma once

#include <optional>
#include <string>

#include "NCBarKit/OutputGuard/DefaultOutputGuardStatus.h"

namespace wexlo {

// The policy's answer: the device to make the default output, and what to tell the user.
struct DefaultOutputGuardDecision {
    std::optional<std::string> writeBackUID;
    std::optional<DefaultOutputGuardStatus> status;

    bool operator==(const DefaultOutputGuardDecision&) const = default;
};

}  // namespace wexlo
