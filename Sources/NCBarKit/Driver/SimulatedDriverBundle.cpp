/*
 * Describes a driver bundle for the simulated audio server and gives that server the same install
 * path, so both agree on where the driver folder lies.
 */
#include "NCBarKit/Driver/SimulatedDriverBundle.h"

#include <filesystem>

namespace wexlo {

DriverBundle simulatedDriverBundle(const std::shared_ptr<hal::SimulatedAudioSystem>& system,
                                   const std::string& plugInFolder) {
    DriverBundle bundle;
    bundle.bundleName = "Wexlo.driver";
    bundle.installPath = (std::filesystem::path(plugInFolder) / bundle.bundleName).string();
    bundle.stagingPath = bundle.installPath + ".wexlo-new";
    system->setDriverInstallPath(bundle.installPath);
    // The callback holds the server weakly, so a stored bundle does not extend its life; once it
    // is gone, a restart returns an error text.
    std::weak_ptr<hal::SimulatedAudioSystem> weak = system;
    bundle.restartServer = [weak]() -> std::optional<std::string> {
        auto server = weak.lock();
        if (!server) {
            return "the audio server is gone";
        }
        server->restartServer();
        return std::nullopt;
    };
    return bundle;
}

}  // namespace wexlo
