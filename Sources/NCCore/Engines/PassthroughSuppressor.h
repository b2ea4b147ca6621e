#pragma once

#include <cstdint>
#include <string>

#include "NCCore/Engines/NoiseSuppressor.h"

namespace wexlo {

// The identity engine: leaves every frame as it is and adds no delay.
class PassthroughSuppressor final : public NoiseSuppressor {
public:
    std::string name() const override;
    int64_t latencySamples() const override { return 0; }
    void process(float* samples, int64_t frameCount) override;
    RTProcessor rtProcessor() override;
};

}  // namespace wexlo
