// Unplugs and replugs the send route's microphone on the simulated audio server, in real time,
// and measures from the moment the device is back (present and ready) to
//   running: the route's new pipeline has started,
//   audio:   the meeting app recording "Wexlo Mic" hears the microphone again.
// Usage: route_recovery_bench [cycles] [engine]   (defaults: 10 rnnoise)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Routes/RouteEndToEndSupport.h"

using namespace std::chrono_literals;
using namespace wexlo;

namespace {

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

void report(const char* what, const std::vector<double>& ms) {
    std::printf("%-8s median %6.1f ms   p90 %6.1f ms   max %6.1f ms\n", what, percentile(ms, 0.5), percentile(ms, 0.9),
                *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string engineName = argc > 2 ? argv[2] : "rnnoise";
    const auto engine = engineKindFromRawValue(engineName);
    if (!engine || *engine == EngineKind::dfn3) {
        std::fprintf(stderr, "engine must be rnnoise or passthrough\n");
        return 2;
    }
    testing::ensureMainThread();
    auto system = std::make_shared<hal::SimulatedAudioSystem>(hal::SimulatedAudioSystem::Clocking::realtime);
    hal::ScopedBackend scoped(system);
    system->installDriver();
    const hal::SimulatedDeviceSpec mic{"usb-mic", "USB Mic", 1, 0, 48000.0, 480};
    system->addDevice(mic);
    system->setInputSource(mic.uid, testing::voiceLikeTone());

    testing::SoundWatch atWexloMic;
    testing::MicListener listener(system, atWexloMic);
    if (listener.start(system->deviceID("WexloMic_UID")) != hal::kNoError) return 1;

    auto defaults = std::make_shared<InMemorySettingsStore>();
    defaults->setString("send.inputSelectionPolicy", "fixed");
    defaults->setString("send.inputUID", mic.uid);
    std::vector<std::string> log;
    // The production recovery timings: an unplugged device is not retried by a timer but waited for.
    auto dependencies = SendController::defaultDependencies(defaults);
    dependencies.diagnosticLog = [&log](std::string_view line) { log.emplace_back(line); };
    SendController send(dependencies);
    send.setEngine(*engine);
    send.startIfNeeded();
    if (!testing::spinUntil([&] { return atWexloMic.soundFrames() > 4800; }, 5s)) {
        std::fprintf(stderr, "the route never carried audio\n");
        return 1;
    }

    std::vector<double> toRunning;
    std::vector<double> toAudio;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        system->removeDevice(mic.uid);
        if (!testing::spinUntil([&] { return send.isRecovering() && !send.isRunning(); }, 5s)) return 1;
        testing::spinUntil([] { return false; }, 100ms);
        atWexloMic.rearm();
        const int64_t back = testing::steadyNanoseconds();
        system->addDevice(mic);
        system->setInputSource(mic.uid, testing::voiceLikeTone());
        if (!testing::spinUntil([&] { return send.isRunning(); }, 5s)) return 1;
        const int64_t running = testing::steadyNanoseconds();
        if (!testing::spinUntil([&] { return atWexloMic.soundSince(back); }, 5s)) return 1;
        toRunning.push_back(static_cast<double>(running - back) / 1e6);
        toAudio.push_back(static_cast<double>(atWexloMic.firstSoundNs() - back) / 1e6);
        // Let the episode settle (5 s) before the next unplug, as a user would.
        if (!testing::spinUntil([&] { return !send.isRecovering(); }, 10s)) return 1;
    }
    std::printf("replugged microphone -> route, %d cycles, engine %s, simulated server (480-frame buffers)\n", cycles,
                engineName.c_str());
    report("running", toRunning);
    report("audio", toAudio);
    send.stop();
    return 0;
}
