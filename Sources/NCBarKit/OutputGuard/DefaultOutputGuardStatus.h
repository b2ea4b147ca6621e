#pragma once

#include <string>

namespace wexlo {

// Why the guard intervened, with device names.
struct DefaultOutputGuardStatus {
    enum class Kind { revertedVirtualDefaultOutput, missingPhysicalOutputFallback };

    Kind kind = Kind::revertedVirtualDefaultOutput;
    std::string from;
    std::string to;  // reverted only

    static DefaultOutputGuardStatus revertedVirtualDefaultOutput(std::string from, std::string to) {
        return {Kind::revertedVirtualDefaultOutput, std::move(from), std::move(to)};
    }
    static DefaultOutputGuardStatus missingPhysicalOutputFallback(std::string from) {
        return {Kind::missingPhysicalOutputFallback, std::move(from), {}};
    }

    std::string message() const {
        if (kind == Kind::revertedVirtualDefaultOutput) {
            return from + " cannot be selected as the system default output. Reverted to " + to + ".";
        }
        return from +
               " cannot be selected as the system default output, but no physical output was found to revert to.";
    }

    bool operator==(const DefaultOutputGuardStatus&) const = default;
};

}  // namespace wexlo
