#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Engines/NoiseSuppressor.h"

namespace wexlo {

// Where an engine runs: inside the render callback (realtime) or on a processing thread (threaded).
class EngineRuntime {
public:
    struct Realtime {
        std::shared_ptr<NoiseSuppressor> engine;
    };
    struct Threaded {
        std::shared_ptr<FrameSuppressor> engine;
    };

    static EngineRuntime realtime(std::shared_ptr<NoiseSuppressor> engine) {
        return EngineRuntime(Realtime{std::move(engine)});
    }
    static EngineRuntime threaded(std::shared_ptr<FrameSuppressor> engine) {
        return EngineRuntime(Threaded{std::move(engine)});
    }

    bool isRealtime() const { return std::holds_alternative<Realtime>(value_); }
    bool isThreaded() const { return std::holds_alternative<Threaded>(value_); }
    // Null unless the runtime is of that kind.
    std::shared_ptr<NoiseSuppressor> realtimeEngine() const {
        if (auto* r = std::get_if<Realtime>(&value_)) return r->engine;
        return nullptr;
    }
    std::shared_ptr<FrameSuppressor> threadedEngine() const {
        if (auto* t = std::get_if<Threaded>(&value_)) return t->engine;
        return nullptr;
    }
    std::shared_ptr<FrameSuppressor> frameSuppressor() const {
        if (auto* r = std::get_if<Realtime>(&value_)) return r->engine;
        return std::get<Threaded>(value_).engine;
    }

private:
    explicit EngineRuntime(std::variant<Realtime, Threaded> value) : value_(std::move(value)) {}
    std::variant<Realtime, Threaded> value_;
};

}  // namespace wexlo
