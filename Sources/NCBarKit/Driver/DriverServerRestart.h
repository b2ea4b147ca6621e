#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wexlo {

// Restarts the audio server's user units so that it re-reads an installed driver, as the user who
// runs the session (never as root). Units that systemd does not know on this system are left out:
// a desktop without pipewire-pulse still gets pipewire and wireplumber restarted.
class DriverServerRestart {
public:
    // `systemctl`: a path, or a name looked up on PATH.
    explicit DriverServerRestart(std::vector<std::string> units, std::string systemctl = "systemctl");

    // None on success; otherwise what systemctl printed (how it ended when it printed nothing).
    std::optional<std::string> run() const;

    // The units systemd can load, in the given order; none with `error` set when it cannot be asked.
    std::vector<std::string> existingUnits(std::string& error) const;

    // A child's exit status (or 128 + signal, -1 when it did not start) and everything it wrote
    // to standard output and standard error.
    struct Output {
        int status = -1;
        std::string text;
    };
    static Output capture(const std::vector<std::string>& argv);

private:
    std::vector<std::string> units_;
    std::string systemctl_;
};

}  // namespace wexlo
