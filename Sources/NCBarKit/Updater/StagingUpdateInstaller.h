#pragma once

#include "NCBarKit/Updater/UpdateInstaller.h"

namespace wexlo {

// Keeps the verified archive in $XDG_CACHE_HOME/jp.orvane7.wexlo/updates for the user to
// unpack over the installation (a system prefix needs the administrator to replace it).
class StagingUpdateInstaller final : public UpdateInstaller {
public:
    std::string install(const UpdateItem& item, const std::string& verifiedArchive) override;
};

}  // namespace wexlo
