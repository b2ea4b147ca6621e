#pragma once

#include "NCBarKit/Settings/SettingsStore.h"
#include "NCBarKit/Updater/UpdaterDelegate.h"

namespace wexlo {

// Offers the "beta" channel while "updates.receiveBetaUpdates" is true; reads it on every question.
class BetaChannelDelegate final : public UpdaterDelegate {
public:
    static constexpr const char* kReceiveBetaUpdatesKey = "updates.receiveBetaUpdates";

    explicit BetaChannelDelegate(const SettingsStore& defaults) : defaults_(defaults) {}

    std::set<std::string> allowedChannels() const override {
        if (defaults_.boolValue(kReceiveBetaUpdatesKey).value_or(false)) {
            return {"beta"};
        }
        return {};
    }

private:
    const SettingsStore& defaults_;
};

}  // namespace wexlo
