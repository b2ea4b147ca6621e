// wexlo-bar's command line: answered before anything touches audio or a display.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "ManualPage.h"

namespace wexlo {
namespace {

struct Ran {
    int exitCode;
    std::string out;
};

// The audio backend named here does not exist: had the program gone past its command line it
// would fail on it, and without a display it would start Qt's offscreen platform.
Ran run(const std::string& args) {
    int status = -1;
    const std::string out = testing::commandOutput("env -u DISPLAY -u WAYLAND_DISPLAY WEXLO_AUDIO_BACKEND=nonesuch '" +
                                                       std::string(WEXLO_BAR_PATH) + "' " + args + " 2>&1",
                                                   &status);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(WexloBarCli, HelpAndVersionAnswerAndExitBeforeStarting) {
    struct Case {
        const char* args;
        const char* startsWith;
    } cases[] = {
        {"--help", "usage: wexlo-bar [--help | --version]\n"},
        {"-h", "usage: wexlo-bar [--help | --version]\n"},
        {"--version", "wexlo-bar " WEXLO_EXPECTED_VERSION " (build " WEXLO_EXPECTED_BUILD ")\n"},
        {"-v", "wexlo-bar " WEXLO_EXPECTED_VERSION " (build " WEXLO_EXPECTED_BUILD ")\n"},
    };
    for (const auto& c : cases) {
        const Ran r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args << ": " << r.out;
        EXPECT_EQ(r.out.rfind(c.startsWith, 0), 0u) << c.args << ": " << r.out;
        EXPECT_EQ(r.out.find("nonesuch"), std::string::npos) << c.args << " reached the audio backend";
    }
    EXPECT_EQ(run("--version").out, "wexlo-bar " WEXLO_EXPECTED_VERSION " (build " WEXLO_EXPECTED_BUILD ")\n");
}

TEST(WexloBarCli, AnythingElseIsOneLineAndStatusTwo) {
    struct Case {
        const char* args;
        const char* said;
    } cases[] = {
        {"--verbose", "wexlo-bar: unexpected argument '--verbose' (see wexlo-bar --help)\n"},
        {"file.txt", "wexlo-bar: unexpected argument 'file.txt' (see wexlo-bar --help)\n"},
        {"--help extra", "wexlo-bar: unexpected argument 'extra' (see wexlo-bar --help)\n"},
        {"-platform xcb", "wexlo-bar: unexpected argument '-platform' (see wexlo-bar --help)\n"},
        {"''", "wexlo-bar: unexpected argument '' (see wexlo-bar --help)\n"},
    };
    for (const auto& c : cases) {
        const Ran r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args;
        EXPECT_EQ(r.out, c.said) << c.args;
    }
}

TEST(WexloBarCli, ManualPageSaysWhatHelpSays) {
    testing::expectManualPageSaysWhatHelpSays(WEXLO_MAN_DIR "/wexlo-bar.1", run("--help").out);
}

}  // namespace
}  // namespace wexlo
