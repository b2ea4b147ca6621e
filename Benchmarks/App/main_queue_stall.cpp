// The Qt main thread's longest stall while "Reconnect Wexlo Devices" runs and while the wake blink
// hides and shows the virtual devices, on the private PipeWire (run through
// `scripts/pipewire-session exec DIR -- main_queue_stall`), with a player on "Wexlo Speaker" so
// that showing has a stream to move back. A 1 ms timer timestamps the main queue's ticks; the
// figure is the longest gap between two of them while the sequence runs.
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"
#include "NCBarKit/Integration/SleepWakeSource.h"
#include "NCBarKit/Integration/WakeRecoveryController.h"
#include "NCBarKit/Logging/CapturingLogSink.h"
#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/MainThread/QtScheduler.h"
#include "NCBarKit/Settings/InMemorySettingsStore.h"
#include "PipeWireTools.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct NoSleepWake final : wexlo::SleepWakeSource {
    bool observe(std::function<void()>, std::function<void()>) override { return false; }
    void stopObserving() override {}
};

// Runs the event loop for `span`, `action` first, and returns the longest gap between ticks.
double longestStallMs(const std::function<void()>& action, std::chrono::milliseconds span) {
    Clock::time_point last = Clock::now();
    double longest = 0.0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });
    ticker.start(1);
    QTimer::singleShot(0, [&] {
        last = Clock::now();
        action();
    });
    const auto end = Clock::now() + span;
    while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const auto now = Clock::now();
    return std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!wexlo::testing::enterPrivatePipeWire()) {
        std::fprintf(stderr, "main_queue_stall: no private PipeWire (WEXLO_PIPEWIRE_SESSION)\n");
        return 2;
    }
    std::string error;
    auto backend = wexlo::hal::PipeWireBackend::connect(error);
    if (!backend) {
        std::fprintf(stderr, "main_queue_stall: %s\n", error.c_str());
        return 2;
    }
    auto previous = wexlo::hal::installBackend(backend);
    const std::string clip = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/demo_noisy.wav";
    wexlo::testing::ChildProcess player({"sh", "-c", "while true; do pw-play --target WexloSpeaker_UID '" + clip +
                                                         "' || exit; done"});
    std::this_thread::sleep_for(1s);

    wexlo::QtScheduler scheduler;
    wexlo::InMemorySettingsStore settings;
    settings.setBool(wexlo::WakeRecoveryController::kAutoRecoveryKey, true);
    const auto silent = std::make_shared<wexlo::CapturingLogSink>();
    wexlo::WakeRecoveryController recovery(settings, scheduler, std::make_shared<NoSleepWake>(),
                                           wexlo::WakeRecoveryController::Probes::standard(),
                                           wexlo::DiagnosticLog(wexlo::LogCategory::speakerIO, silent));
    constexpr int runs = 3;
    for (int run = 1; run <= runs; ++run) {
        // The floor: the same loop with nothing to do, on the same loaded machine.
        std::printf("idle run %d: longest main-queue stall %.1f ms\n", run, longestStallMs([] {}, 4s));
        const double reconnect = longestStallMs([&] { recovery.manualFix(); }, 7s);
        std::printf("reconnect (manual fix) run %d: longest main-queue stall %.1f ms\n", run, reconnect);
        const double blink = longestStallMs(
            [&] {
                recovery.willSleep();
                QTimer::singleShot(500, [&] { recovery.didWake(); });
            },
            4s);
        std::printf("wake blink (hide, 500 ms, show) run %d: longest main-queue stall %.1f ms\n", run, blink);
    }
    wexlo::hal::installBackend(previous);
    return 0;
}
