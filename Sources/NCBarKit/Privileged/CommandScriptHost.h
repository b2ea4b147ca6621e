#pragma once

#include <string>
#include <vector>

#include "NCBarKit/Privileged/PrivilegedScriptHost.h"

namespace wexlo {

// Runs `program arguments... SCRIPT` as a child process: standard output to the null device,
// standard error captured. Production: pkexec /bin/sh -c SCRIPT.
class CommandScriptHost final : public PrivilegedScriptHost {
public:
    static constexpr const char* kPkexec = "/usr/bin/pkexec";
    // pkexec's exit status when the authentication dialog was dismissed.
    static constexpr int kDismissedStatus = 126;

    CommandScriptHost(std::string program, std::vector<std::string> argumentsBeforeScript);
    static CommandScriptHost pkexec();

    PrivResult run(const std::string& script) override;

    // How an exit status and the captured standard error read as a result; `programName` names
    // the program in the message of a failure without any text.
    static PrivResult interpret(int exitStatus, const std::string& standardError, const std::string& programName);

private:
    std::string program_;
    std::vector<std::string> arguments_;
};

}  // namespace wexlo
