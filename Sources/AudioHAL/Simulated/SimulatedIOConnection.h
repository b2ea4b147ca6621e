#pragma once

#include <memory>

#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

namespace wexlo::hal {

// A unit's slot on one device's clock; letting go pauses the clock to free it.
class SimulatedIOConnection final : public IOConnection {
public:
    SimulatedIOConnection(SimulatedAudioSystem& system, std::shared_ptr<SimulatedAudioSystem::Device> device,
                          IOClient* client)
        : system_(system), device_(std::move(device)), client_(client) {}
    ~SimulatedIOConnection() override { system_.disconnect(device_, client_); }

private:
    SimulatedAudioSystem& system_;  // outlives every connection: units hold the backend
    std::shared_ptr<SimulatedAudioSystem::Device> device_;
    IOClient* client_;
};

}  // namespace wexlo::hal
