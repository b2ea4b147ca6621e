#pragma once

#include <optional>
#include <string>

#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Engines/EngineRuntime.h"

namespace wexlo::EngineFactory {

// The one place where an engine kind becomes an engine. Throws the engine's construction
// error, or EngineNotBuiltInError for an engine this build does not contain.
EngineRuntime make(EngineKind kind, const std::optional<std::string>& dfn3ModelPath = std::nullopt);

}  // namespace wexlo::EngineFactory
