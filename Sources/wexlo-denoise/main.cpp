// wexlo-denoise: denoises a mono or stereo WAV file with one of Wexlo's engines.
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Offline/OfflineDenoiser.h"

namespace {

constexpr const char* usage =
    "usage: wexlo-denoise [--engine rnnoise|dfn3|passthrough] [--dfn3-model PATH] INPUT.wav OUTPUT.wav\n";

void printHelp() {
    std::fputs(usage, stdout);
    std::fputs(
        "\n"
        "Denoises INPUT.wav (mono or stereo) and writes OUTPUT.wav: mono 32-bit float at the\n"
        "input's sample rate, the same length as the input, with the engine's delay removed. The\n"
        "engines run at 48000 Hz: input at another rate is converted to 48000 Hz and back.\n"
        "\n"
        "options:\n"
        "  --engine NAME       rnnoise (default), dfn3 or passthrough\n"
        "  --dfn3-model PATH   DeepFilterNet3 model archive for --engine dfn3\n"
        "  -h, --help          show this help and exit\n"
        "  -v, --version       show the version and exit\n",
        stdout);
}

[[noreturn]] void fail(std::string message, int code = 1) {
    // Some engine errors carry a hint on a second line; keep the report on one line.
    for (std::string::size_type at = 0; (at = message.find('\n', at)) != std::string::npos;) {
        message.replace(at, 1, " ");
    }
    std::fprintf(stderr, "wexlo-denoise: %s\n", message.c_str());
    std::exit(code);
}

// Command-line mistakes exit with 2, failures of the work itself with 1; always one line.
[[noreturn]] void usageError(const std::string& message) { fail(message + " (see wexlo-denoise --help)", 2); }

}  // namespace

int main(int argc, char** argv) {
    std::string engineName = "rnnoise";
    std::optional<std::string> modelPath;
    std::vector<std::string> positional;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view option) -> std::string {
            if (i + 1 >= argc) usageError(std::string(option) + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            printHelp();
            return 0;
        } else if (arg == "-v" || arg == "--version") {
            std::printf("wexlo-denoise %s (build %s)\n", WEXLO_VERSION, WEXLO_BUILD_NUMBER);
            return 0;
        } else if (arg == "--engine") {
            engineName = value(arg);
        } else if (arg.starts_with("--engine=")) {
            engineName = std::string(arg.substr(std::strlen("--engine=")));
        } else if (arg == "--dfn3-model") {
            modelPath = value(arg);
        } else if (arg.starts_with("--dfn3-model=")) {
            modelPath = std::string(arg.substr(std::strlen("--dfn3-model=")));
        } else if (arg == "--") {
            for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            usageError("unknown option " + std::string(arg));
        } else {
            positional.emplace_back(arg);
        }
    }

    const std::optional<wexlo::EngineKind> engine = wexlo::engineKindFromRawValue(engineName);
    if (!engine) usageError("unknown engine \"" + engineName + "\" (use rnnoise, dfn3 or passthrough)");
    if (positional.size() != 2) usageError("expected INPUT.wav and OUTPUT.wav");

    try {
        const wexlo::OfflineDenoiser::Result result =
            wexlo::OfflineDenoiser::process(positional[0], positional[1], *engine, modelPath);
        const wexlo::WAVProcessor::Summary& summary = result.summary;
        std::printf("%s -> %s (engine %s)\n", positional[0].c_str(), positional[1].c_str(), engineName.c_str());
        if (result.converted()) {
            std::printf("  sample rate:         %g Hz, converted to 48000 Hz for the engine and back\n",
                        result.inputRate);
        }
        std::printf("  input channels:      %lld\n", static_cast<long long>(summary.inputChannels));
        std::printf("  samples written:     %lld (%.3f s)\n", static_cast<long long>(result.outputSamples),
                    static_cast<double>(result.outputSamples) / result.inputRate);
        std::printf("  frames processed:    %lld\n", static_cast<long long>(summary.framesProcessed));
        std::printf("  latency compensated: %lld samples\n", static_cast<long long>(summary.latencyCompensated));
    } catch (const std::exception& error) {
        fail(error.what());
    }
    return 0;
}
