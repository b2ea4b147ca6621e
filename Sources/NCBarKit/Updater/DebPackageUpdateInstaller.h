#pragma once

#include <memory>
#include <string>

#include "NCBarKit/Privileged/PrivilegedScriptHost.h"
#include "NCBarKit/Updater/UpdateInstaller.h"

namespace wexlo {

// Installs a verified .deb with administrator rights through the same privileged host as the
// driver. The privileged script copies the package into a new root-owned folder, checks that
// copy's SHA-256 against the digest of the bytes the updater verified, and hands only that copy
// to apt-get: nothing the user can still change reaches the installer.
class DebPackageUpdateInstaller final : public UpdateInstaller {
public:
    struct Commands {
        std::string stagingParent = "/var/tmp";  // root makes its own folder in it (mktemp -d)
        std::string aptGet = "/usr/bin/apt-get";
    };

    explicit DebPackageUpdateInstaller(std::shared_ptr<PrivilegedScriptHost> host);
    DebPackageUpdateInstaller(std::shared_ptr<PrivilegedScriptHost> host, Commands commands);

    std::string install(const UpdateItem& item, const std::string& verifiedArchive) override;
    bool restartsApplication() const override { return true; }

    // The privileged script for a package at `userCopy` whose SHA-256 is `sha256Hex`.
    std::string script(const std::string& userCopy, const std::string& sha256Hex) const;
    static std::string sha256Hex(const std::string& bytes);

private:
    std::shared_ptr<PrivilegedScriptHost> host_;
    Commands commands_;
};

}  // namespace wexlo
