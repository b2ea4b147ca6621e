#include "NCBarKit/App/StandardIntegration.h"

#include <filesystem>

#include "NCBarKit/App/ApplicationRelaunch.h"
#include "NCBarKit/App/AudioBackendChoice.h"
#include "NCBarKit/App/MessageBoxUpdatePresenter.h"
#include "NCBarKit/Driver/DriverController.h"
#include "NCBarKit/LoginItem/LaunchAtLoginController.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuard.h"
#include "NCBarKit/Privileged/CommandScriptHost.h"
#include "NCBarKit/Routes/RouteDefaults.h"
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"
#include "NCBarKit/Updater/CurlHttpsClient.h"
#include "NCBarKit/Updater/DebPackageUpdateInstaller.h"
#include "NCBarKit/Updater/StagingUpdateInstaller.h"
#include "NCBarKit/Updater/UpdaterController.h"
#include "NCBarKit/Updater/UpdaterSettings.h"
#include "NCBarKit/WakeRecovery/LogindSleepWakeSource.h"
#include "NCBarKit/WakeRecovery/WakeRecoveryController.h"

namespace wexlo {

namespace fs = std::filesystem;

AppDelegate::Integration StandardIntegration::make(const std::shared_ptr<SettingsStore>& defaults,
                                                   const std::shared_ptr<hal::Backend>& backend,
                                                   const std::map<std::string, std::string>& environment) {
    const std::shared_ptr<Scheduler> scheduler = RouteDefaults::mainScheduler();
    const std::shared_ptr<hal::DispatchQueue> mainQueue = RouteDefaults::mainQueue();
    const auto installation = UpdaterController::Installation::current();

    AppDelegate::Integration integration;
    DriverBundle bundle = AudioBackendChoice::driverBundleFor(backend, environment, installation.resourceDirectory);
    const auto bundled = DriverController::bundledDriverURL(installation.resourceDirectory, bundle.bundleName);
    integration.driver = std::make_unique<DriverController>(
        std::move(bundle), bundled, std::make_shared<CommandScriptHost>(CommandScriptHost::pkexec()), *scheduler,
        mainQueue);
    // The packaged copy installs the feed's .deb; a copy in another prefix keeps it for the user.
    const bool packaged = installation.executable == fs::path("/usr/bin/wexlo-bar");
    std::shared_ptr<UpdateInstaller> installer;
    if (packaged) {
        installer = std::make_shared<DebPackageUpdateInstaller>(
            std::make_shared<CommandScriptHost>(CommandScriptHost::pkexec()));
    } else {
        installer = std::make_shared<StagingUpdateInstaller>();
    }
    integration.updater = std::make_unique<UpdaterController>(
        *defaults, UpdaterSettings::bundled(), installation, std::make_shared<CurlHttpsClient>(), std::move(installer),
        std::make_shared<MessageBoxUpdatePresenter>(), *scheduler, mainQueue);
    integration.updater->setRestartHandler(
        [executable = installation.executable] { ApplicationRelaunch::request(executable); });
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
