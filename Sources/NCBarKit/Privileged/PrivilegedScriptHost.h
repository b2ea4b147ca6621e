#pragma once

#include <string>

#include "NCBarKit/Privileged/PrivResult.h"

namespace wexlo {

// Runs a shell script with administrator rights. Blocks; never called on the main thread.
class PrivilegedScriptHost {
public:
    virtual ~PrivilegedScriptHost() = default;
    virtual PrivResult run(const std::string& script) = 0;
};

}  // namespace wexlo
