/*
 * Fills in the application's own settings; automatic checks and their interval keep the header's
 * defaults, on and 86400 seconds.
 */
#include "NCBarKit/Updater/UpdaterSettings.h"

namespace wexlo {

UpdaterSettings UpdaterSettings::bundled() {
    UpdaterSettings settings;
    settings.feedURL = "https://updates.orvane7.jp/wexlo/linux/updates.xml";
    settings.publicKey = "BH3hcQBVlzkocnLqtL5ImddPj9wxcMooW0T5aQxw6Gw=";
    settings.currentVersion = WEXLO_VERSION;
    return settings;
}

}  // namespace wexlo
