#pragma once

#include <map>
#include <memory>
#include <string>

#include "AudioHAL/Backend.h"
#include "NCBarKit/App/AppDelegate.h"

namespace wexlo {

// The integration controllers of the running program, on the main thread's scheduler and queue.
struct StandardIntegration {
    // The simulated server's plug-in folder comes from WEXLO_SIMULATED_PLUGIN_DIR, else a folder
    // in the runtime directory.
    static AppDelegate::Integration make(const std::shared_ptr<SettingsStore>& defaults,
                                         const std::shared_ptr<hal::Backend>& backend,
                                         const std::map<std::string, std::string>& environment);
};

}  // namespace wexlo
