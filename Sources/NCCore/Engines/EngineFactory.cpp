#include "NCCore/Engines/EngineFactory.h"

#include <memory>

#include "NCCore/Engines/DFN3Suppressor.h"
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
            return EngineRuntime::threaded(std::make_shared<DFN3Suppressor>(dfn3ModelPath, 100.0f));
    }
    throw EngineNotBuiltInError(kind);
}

}  // namespace wexlo::EngineFactory
