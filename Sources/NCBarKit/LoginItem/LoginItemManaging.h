#pragma once

namespace wexlo {

// The session's list of programs started at login, for this application.
class LoginItemManaging {
public:
    virtual ~LoginItemManaging() = default;
    virtual bool isEnabled() const = 0;
    // Registers (true) or unregisters (false); throws std::runtime_error when that fails.
    virtual void setEnabled(bool enabled) = 0;
};

}  // namespace wexlo
