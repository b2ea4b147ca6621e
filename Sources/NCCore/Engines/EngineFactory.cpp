#include "NCCore/Engines/EngineFactory.h"

#include <memory>

#include "NCCore/Engines/EngineNotBuiltInError.h"
#include "NCCore/Engines/PassthroughSuppressor.h"
#include "NCCore/Engines/RNNoiseSuppressor.h"

namespace wexlo::EngineFactory {

EngineRuntime make(EngineKind kind, const std::optional<std::string>& dfn3ModelPath) {
    switch (kind) {
        case EngineKind::rnnoise:
            return EngineRuntime::realtime(std::make_shared<RNNoiseSuppressor>());
        case EngineKind::passthrough:
            return EngineRuntime::realtime(std::make_shared<PassthroughSuppressor>());
        case EngineKind::dfn3:
            // The deep-filter engine is not part of this build yet.
            (void)dfn3ModelPath;
            throw EngineNotBuiltInError(EngineKind::dfn3);
    }
    throw EngineNotBuiltInError(kind);
}

}  // namespace wexlo::EngineFactory
