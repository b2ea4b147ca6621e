#include "NCBarKit/App/StandardIntegration.h"

#include <filesystem>

#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCBarKit/App/MessageBoxUpdatePresenter.h"
#include "NCBarKit/Integration/CommandScriptHost.h"
#include "NCBarKit/Integration/CurlHttpsClient.h"
#include "NCBarKit/Integration/DefaultOutputGuard.h"
#include "NCBarKit/Integration/DriverController.h"
#include "NCBarKit/Integration/LaunchAtLoginController.h"
#include "NCBarKit/Integration/LogindSleepWakeSource.h"
#include "NCBarKit/Integration/SimulatedDriverBundle.h"
#include "NCBarKit/Integration/SpeakerIOMonitor.h"
#include "NCBarKit/Integration/StagingUpdateInstaller.h"
#include "NCBarKit/Integration/UpdaterController.h"
#include "NCBarKit/Integration/UpdaterSettings.h"
#include "NCBarKit/Integration/WakeRecoveryController.h"
#include "NCBarKit/Routes/RouteDefaults.h"

namespace wexlo {

namespace fs = std::filesystem;

namespace {

std::string simulatedPlugInFolder(const std::map<std::string, std::string>& environment) {
    if (const auto it = environment.find("WEXLO_SIMULATED_PLUGIN_DIR"); it != environment.end() && !it->second.empty()) {
        return it->second;
    }
    const auto runtime = environment.find("XDG_RUNTIME_DIR");
    const fs::path base = runtime != environment.end() && !runtime->second.empty() ? fs::path(runtime->second)
                                                                                     : fs::temp_directory_path();
    return (base / "wexlo-simulated-hal").string();
}

DriverBundle driverBundleFor(const std::shared_ptr<hal::Backend>& backend,
                             const std::map<std::string, std::string>& environment) {
    if (auto simulated = std::dynamic_pointer_cast<hal::SimulatedAudioSystem>(backend)) {
        const std::string folder = simulatedPlugInFolder(environment);
        DriverBundle bundle = simulatedDriverBundle(simulated, folder);
        // A server that starts with the driver loaded has it in its plug-in folder.
        std::error_code error;
        if (simulated->driverInstalled() && !fs::exists(bundle.installPath, error)) {
            fs::create_directories(bundle.installPath, error);
        }
        return bundle;
    }
    DriverBundle bundle;
    bundle.bundleName = "Wexlo.driver";
    bundle.restartServer = [] { return std::optional<std::string>("this audio system cannot be restarted"); };
    return bundle;
}

}  // namespace

AppDelegate::Integration StandardIntegration::make(const std::shared_ptr<SettingsStore>& defaults,
                                                   const std::shared_ptr<hal::Backend>& backend,
                                                   const std::map<std::string, std::string>& environment) {
    const std::shared_ptr<Scheduler> scheduler = RouteDefaults::mainScheduler();
    const std::shared_ptr<hal::DispatchQueue> mainQueue = RouteDefaults::mainQueue();
    const auto installation = UpdaterController::Installation::current();

    AppDelegate::Integration integration;
    DriverBundle bundle = driverBundleFor(backend, environment);
    const auto bundled = DriverController::bundledDriverURL(installation.resourceDirectory, bundle.bundleName);
    integration.driver = std::make_unique<DriverController>(
        std::move(bundle), bundled, std::make_shared<CommandScriptHost>(CommandScriptHost::pkexec()), *scheduler,
        mainQueue);
    integration.updater = std::make_unique<UpdaterController>(
        *defaults, UpdaterSettings::bundled(), installation, std::make_shared<CurlHttpsClient>(),
        std::make_shared<StagingUpdateInstaller>(), std::make_shared<MessageBoxUpdatePresenter>(), *scheduler,
        mainQueue);
    integration.launchAtLogin = std::make_unique<LaunchAtLoginController>();
    integration.speakerIOMonitor = std::make_unique<SpeakerIOMonitor>(mainQueue);
    integration.makeDefaultOutputGuard = [mainQueue](std::function<std::optional<std::string>()> fallback) {
        return std::make_unique<DefaultOutputGuard>(std::move(fallback), mainQueue);
    };
    integration.makeWakeRecovery = [defaults, scheduler] {
        return std::make_unique<WakeRecoveryController>(*defaults, *scheduler,
                                                        std::make_shared<LogindSleepWakeSource>());
    };
    integration.scheduler = scheduler;
    return integration;
}

}  // namespace wexlo
