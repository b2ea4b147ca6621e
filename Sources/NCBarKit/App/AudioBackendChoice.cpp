#include "NCBarKit/App/AudioBackendChoice.h"

#include <filesystem>
#include <vector>

#include "AudioHAL/PipeWire/PipeWireBackend.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "AudioHAL/Simulated/SimulatedScene.h"
#include "NCBarKit/Driver/DriverServerRestart.h"
#include "NCBarKit/Driver/SimulatedDriverBundle.h"
#include "NCCore/Engines/DFN3Suppressor.h"

namespace wexlo {

namespace fs = std::filesystem;

namespace {

std::string valueOf(const std::map<std::string, std::string>& environment, const char* name) {
    const auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
}

std::string simulatedPlugInFolder(const std::map<std::string, std::string>& environment) {
    if (const std::string folder = valueOf(environment, "WEXLO_SIMULATED_PLUGIN_DIR"); !folder.empty()) {
        return folder;
    }
    const std::string runtime = valueOf(environment, "XDG_RUNTIME_DIR");
    const fs::path base = runtime.empty() ? fs::temp_directory_path() : fs::path(runtime);
    return (base / "wexlo-simulated-hal").string();
}

DriverBundle pipeWireBundle(const std::optional<std::string>& resourceDirectory) {
    // Without an installed resource folder the paths still name the system-wide fragment.
    const hal::PipeWireDriverBundle native = hal::pipeWireDriverBundle(resourceDirectory.value_or(""));
    DriverBundle bundle;
    bundle.bundleName = native.bundleName;
    bundle.installPath = native.installPath;
    bundle.stagingPath = native.stagingPath;
    bundle.restartServer = [units = native.restartUnits] { return DriverServerRestart(units).run(); };
    return bundle;
}

}  // namespace

DriverBundle AudioBackendChoice::driverBundleFor(const std::shared_ptr<hal::Backend>& backend,
                                                 const std::map<std::string, std::string>& environment,
                                                 const std::optional<std::string>& resourceDirectory) {
    if (auto simulated = std::dynamic_pointer_cast<hal::SimulatedAudioSystem>(backend)) {
        DriverBundle bundle = simulatedDriverBundle(simulated, simulatedPlugInFolder(environment));
        // A server that starts with the driver loaded has it in its plug-in folder.
        std::error_code error;
        if (simulated->driverInstalled() && !fs::exists(bundle.installPath, error)) {
            fs::create_directories(bundle.installPath, error);
        }
        return bundle;
    }
    if (std::dynamic_pointer_cast<hal::PipeWireBackend>(backend)) {
        return pipeWireBundle(resourceDirectory);
    }
    DriverBundle bundle;
    bundle.bundleName = "Wexlo.driver";
    bundle.restartServer = [] { return std::optional<std::string>("this audio system cannot be restarted"); };
    return bundle;
}

AudioBackendChoice AudioBackendChoice::fromEnvironment(const std::map<std::string, std::string>& environment) {
    AudioBackendChoice choice;
    const std::string kind = valueOf(environment, "WEXLO_AUDIO_BACKEND");
    if (kind == "simulated") {
        const std::string scene = valueOf(environment, "WEXLO_SIMULATED_SCENE");
        if (scene.empty()) {
            auto system = std::make_shared<hal::SimulatedAudioSystem>(hal::SimulatedAudioSystem::Clocking::realtime);
            system->installDriver();
            choice.backend = system;
            choice.description = "simulated audio system (driver only)";
        } else {
            try {
                auto system = hal::loadSimulatedScene(scene);
                choice.meetingApps = hal::startSceneMeetingApps(system, scene);
                choice.backend = system;
            } catch (const std::exception& error) {
                throw std::runtime_error("The simulated scene " + scene + " could not be loaded: " + error.what());
            }
            choice.description = "simulated audio system, scene " + scene;
        }
    } else if (kind.empty() || kind == "pipewire") {
        std::string error;
        auto backend = hal::PipeWireBackend::connectWhenAvailable(error);
        if (!backend) {
            throw std::runtime_error("The PipeWire client cannot run: " + error + ".");
        }
        if (!backend->connected()) {
            choice.unavailable = error.empty() ? std::string("the PipeWire server did not answer") : error;
        }
        choice.backend = std::move(backend);
        choice.description = "PipeWire";
    } else {
        throw std::runtime_error("Unknown audio backend \"" + kind +
                                 "\" in WEXLO_AUDIO_BACKEND (use \"pipewire\" or \"simulated\").");
    }
    choice.driverBundle = driverBundleFor(choice.backend, environment, DFN3Suppressor::resourceDirectory());
    return choice;
}

}  // namespace wexlo
