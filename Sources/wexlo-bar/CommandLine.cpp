#include "CommandLine.h"

#include <string_view>

#include "NCBarKit/Bundle/BundleInfo.h"

namespace wexlo {

const char* const wexloBarHelpText =
    "usage: wexlo-bar [--help | --version]\n"
    "\n"
    "Removes background noise from both directions of an online meeting. Send takes the\n"
    "microphone into the virtual microphone \"Wexlo Mic\"; Receive takes what is played into the\n"
    "virtual speaker \"Wexlo Speaker\" to the headphones. Wexlo lives in the system tray; without\n"
    "a display both routes run headless and report on standard error.\n"
    "\n"
    "options:\n"
    "  -h, --help      show this help and exit\n"
    "  -v, --version   show the version and exit\n";

std::optional<int> answerCommandLine(int argc, char** argv, std::FILE* out, std::FILE* err) {
    if (argc <= 1) return std::nullopt;
    const std::string_view first = argv[1];
    if (argc == 2 && (first == "-h" || first == "--help")) {
        std::fputs(wexloBarHelpText, out);
        return 0;
    }
    if (argc == 2 && (first == "-v" || first == "--version")) {
        std::fprintf(out, "wexlo-bar %s (build %s)\n", BundleInfo::shortVersion, BundleInfo::buildNumber);
        return 0;
    }
    // The first argument that is not the lone option it could be.
    const std::string_view wrong = (first == "-h" || first == "--help" || first == "-v" || first == "--version")
                                       ? std::string_view(argv[2])
                                       : first;
    std::fprintf(err, "wexlo-bar: unexpected argument '%.*s' (see wexlo-bar --help)\n", static_cast<int>(wrong.size()),
                 wrong.data());
    return 2;
}

}  // namespace wexlo
