#pragma once

#include <stdexcept>
#include <string>

#include "NCCore/Engines/EngineKind.h"

namespace wexlo {

class EngineNotBuiltInError : public std::runtime_error {
public:
    explicit EngineNotBuiltInError(EngineKind engine)
        : std::runtime_error(std::string(rawValue(engine)) +
                             " is not built in. Run scripts/build_korvel.sh and rebuild."),
          engine(engine) {}
    EngineKind engine;
};

}  // namespace wexlo
