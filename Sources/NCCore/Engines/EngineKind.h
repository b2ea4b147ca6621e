#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace wexlo {

enum class EngineKind { rnnoise, dfn3, passthrough };

inline constexpr std::array<EngineKind, 3> allEngineKinds{EngineKind::rnnoise, EngineKind::dfn3,
                                                          EngineKind::passthrough};

constexpr std::string_view rawValue(EngineKind kind) {
    switch (kind) {
        case EngineKind::rnnoise:
            return "rnnoise";
        case EngineKind::dfn3:
            return "dfn3";
        case EngineKind::passthrough:
            return "passthrough";
    }
    return {};
}

// Exact, case-sensitive match of a raw value.
inline std::optional<EngineKind> engineKindFromRawValue(std::string_view raw) {
    for (EngineKind kind : allEngineKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

}  // namespace wexlo
