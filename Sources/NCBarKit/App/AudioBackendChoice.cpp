#include "NCBarKit/App/AudioBackendChoice.h"

#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "AudioHAL/Simulated/SimulatedScene.h"

namespace wexlo {

namespace {

std::string valueOf(const std::map<std::string, std::string>& environment, const char* name) {
    const auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
}

}  // namespace

AudioBackendChoice AudioBackendChoice::fromEnvironment(const std::map<std::string, std::string>& environment) {
    const std::string kind = valueOf(environment, "WEXLO_AUDIO_BACKEND");
    if (kind == "simulated") {
        const std::string scene = valueOf(environment, "WEXLO_SIMULATED_SCENE");
        if (scene.empty()) {
            auto system = std::make_shared<hal::SimulatedAudioSystem>(hal::SimulatedAudioSystem::Clocking::realtime);
            system->installDriver();
            return {system, "simulated audio system (driver only)"};
        }
        try {
            return {hal::loadSimulatedScene(scene), "simulated audio system, scene " + scene};
        } catch (const std::exception& error) {
            throw std::runtime_error("The simulated scene " + scene + " could not be loaded: " + error.what());
        }
    }
    if (!kind.empty()) {
        throw std::runtime_error("Unknown audio backend \"" + kind +
                                 "\" in WEXLO_AUDIO_BACKEND (use \"simulated\", or leave it unset for the real one).");
    }
    throw std::runtime_error(
        "No real audio backend is built into this program yet; set WEXLO_AUDIO_BACKEND=simulated.");
}

}  // namespace wexlo
