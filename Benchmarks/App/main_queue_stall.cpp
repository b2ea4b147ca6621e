// The Qt main thread's longest stall while "Reconnect Wexlo Devices" runs and while the wake blink
// hides and shows the virtual devices, on the private PipeWire (run through
// `scripts/pipewire-session exec DIR -- main_queue_stall`), with a player on "Wexlo Speaker" so
// that showing has a stream to move back. A 1 ms timer timestamps the main queue's ticks; the
// first figure is the longest gap between two of them while the sequence runs. On a loaded
// machine that gap also counts the moments the process was not scheduled at all, so the second
// figure is the longest single event the main thread handled (our code's share of a stall).
#include <QCoreApplication>
#include <QTimer>

#include <QEventLoop>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"
#include "NCBarKit/Logging/CapturingLogSink.h"
#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/MainThread/QtScheduler.h"
#include "NCBarKit/Settings/InMemorySettingsStore.h"
#include "NCBarKit/WakeRecovery/SleepWakeSource.h"
#include "NCBarKit/WakeRecovery/WakeRecoveryController.h"
#include "PipeWireTools.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct NoSleepWake final : wexlo::SleepWakeSource {
    bool observe(std::function<void()>, std::function<void()>) override { return false; }
    void stopObserving() override {}
};

// Times every event the main thread delivers; nested deliveries count in their outer one.
class TimedApplication final : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QCoreApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const auto start = Clock::now();
        const bool handled = QCoreApplication::notify(receiver, event);
        longestEventMs =
            std::max(longestEventMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        --depth_;
        return handled;
    }
    double longestEventMs = 0.0;

private:
    int depth_ = 0;
};

// pw-play again and again into "Wexlo Speaker", from a thread of ours: each player is ended here,
// so none outlives the benchmark.
class LoopingPlayer {
public:
    explicit LoopingPlayer(std::string clip)
        : thread_([this, clip = std::move(clip)] {
              while (!stop_.load()) {
                  const auto started = Clock::now();
                  wexlo::testing::ChildProcess player({"pw-play", "--target", "WexloSpeaker_UID", clip});
                  while (!stop_.load() && !player.waitForExit(100ms)) {
                  }
                  if (Clock::now() - started < 1s) std::this_thread::sleep_for(500ms);  // it failed at once
              }
          }) {}
    ~LoopingPlayer() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Ends the process with the step it is stuck in, so a hang names its place instead of printing
// nothing.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "main_queue_stall: not done after %llds, stuck in: %s\n",
                               static_cast<long long>(limit.count()), step.load());
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    std::atomic<const char*> step{"start"};

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

struct Stall {
    double gapMs = 0.0;    // longest time between two ticks
    double eventMs = 0.0;  // longest single event handled meanwhile
};

// Runs the event loop for `span`, `action` first.
Stall longestStall(TimedApplication& app, const std::function<void()>& action, std::chrono::milliseconds span) {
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
        app.longestEventMs = 0.0;
        action();
    });
    // The loop sleeps between events, as the application's does.
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
    const auto now = Clock::now();
    return {std::max(longest, std::chrono::duration<double, std::milli>(now - last).count()), app.longestEventMs};
}

void print(const char* what, int run, const Stall& stall) {
    std::printf("%s run %d: longest main-queue stall %.1f ms, longest event %.1f ms\n", what, run, stall.gapMs,
                stall.eventMs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    TimedApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    Watchdog watchdog(std::chrono::seconds(30 + 20 * runs));
    if (!wexlo::testing::enterPrivatePipeWire()) {
        std::fprintf(stderr, "main_queue_stall: no private PipeWire (WEXLO_PIPEWIRE_SESSION)\n");
        return 2;
    }
    watchdog.step = "connecting to the server";
    std::string error;
    auto backend = wexlo::hal::PipeWireBackend::connect(error);
    if (!backend) {
        std::fprintf(stderr, "main_queue_stall: %s\n", error.c_str());
        return 2;
    }
    auto previous = wexlo::hal::installBackend(backend);
    {
        watchdog.step = "starting the player";
        LoopingPlayer player(std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/demo_noisy.wav");
        std::this_thread::sleep_for(1s);

        watchdog.step = "setting up wake recovery";
        wexlo::QtScheduler scheduler;
        wexlo::InMemorySettingsStore settings;
        settings.setBool(wexlo::WakeRecoveryController::kAutoRecoveryKey, true);
        const auto silent = std::make_shared<wexlo::CapturingLogSink>();
        wexlo::WakeRecoveryController recovery(settings, scheduler, std::make_shared<NoSleepWake>(),
                                               wexlo::WakeRecoveryController::Probes::standard(),
                                               wexlo::DiagnosticLog(wexlo::LogCategory::speakerIO, silent));
        for (int run = 1; run <= runs; ++run) {
            // The floor: the same loop with nothing to do, on the same machine.
            watchdog.step = "the idle floor";
            print("idle", run,
                  longestStall(
                      app, [] {}, 4s));
            watchdog.step = "Reconnect Wexlo Devices";
            print("reconnect (manual fix)", run,
                  longestStall(
                      app, [&] { recovery.manualFix(); }, 7s));
            watchdog.step = "the wake blink";
            print("wake blink (hide, 500 ms, show)", run,
                  longestStall(
                      app,
                      [&] {
                          recovery.willSleep();
                          QTimer::singleShot(500, [&] { recovery.didWake(); });
                      },
                      4s));
        }
        watchdog.step = "stopping the player";
    }
    watchdog.step = "ending";
    wexlo::hal::installBackend(previous);
    return 0;
}
