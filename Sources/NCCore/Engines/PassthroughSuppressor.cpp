#include "NCCore/Engines/PassthroughSuppressor.h"

#include "AudioHAL/Precondition.h"
#include "NCCore/Audio/NCAudioFormat.h"
#include "NCCore/Engines/EngineKind.h"

namespace wexlo {

namespace {
void processNothing(void*, float*, int32_t) {}
}  // namespace

std::string PassthroughSuppressor::name() const { return std::string(rawValue(EngineKind::passthrough)); }

void PassthroughSuppressor::process(float*, int64_t frameCount) {
    WEXLO_PRECONDITION(frameCount == NCAudioFormat::frameSize, "PassthroughSuppressor needs 480-sample frames");
}

RTProcessor PassthroughSuppressor::rtProcessor() { return RTProcessor{nullptr, &processNothing}; }

}  // namespace wexlo
