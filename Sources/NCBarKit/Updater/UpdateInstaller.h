#pragma once

#include <string>

#include "NCBarKit/Updater/UpdateItem.h"

namespace wexlo {

// Takes an archive whose length and signature have been verified. Returns what it did, for the
// user; throws std::runtime_error when it could not.
class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    virtual std::string install(const UpdateItem& item, const std::string& verifiedArchive) = 0;
    // After a successful install the running copy is the old one: the updater restarts it.
    virtual bool restartsApplication() const { return false; }
};

}  // namespace wexlo
