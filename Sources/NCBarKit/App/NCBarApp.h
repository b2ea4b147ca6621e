#pragma once

namespace wexlo {

// The application: picks the audio system, creates the single AppDelegate, runs the event loop
// and the termination sequence. Returns the process's exit status.
class NCBarApp {
public:
    static int run(int argc, char** argv);
};

}  // namespace wexlo
