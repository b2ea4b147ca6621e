#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "CallCounter.h"
#include "NCCore/Devices/DeviceArrivalMonitor.h"
#include "NCCore/Support/SerialQueue.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using Capability = DeviceArrivalMonitor::Capability;

class DeviceArrivalMonitorTest : public ::testing::Test {
protected:
    DeviceArrivalMonitorTest() : system(std::make_shared<hal::SimulatedAudioSystem>()), scoped(system) {}

    // The default intervals and readiness test, on the manual clock, counting lookups.
    std::unique_ptr<DeviceArrivalMonitor> monitor(Capability capability = Capability::input,
                                                  std::function<void()> onArrival = nullptr) {
        return std::make_unique<DeviceArrivalMonitor>(
            "mic",
            [this](const std::string& uid) {
                lookups.fetch_add(1);
                return DeviceArrivalMonitor::resolveThroughSystem(uid);
            },
            DeviceArrivalMonitor::defaultAbsentPollInterval, DeviceArrivalMonitor::defaultPendingPollInterval,
            [capability](AudioDeviceID device) { return DeviceArrivalMonitor::isReady(device, capability); },
            onArrival ? std::move(onArrival) : arrivals.handler(), clock);
    }
    // A started or stopped monitor's start only waits for its queue: whatever was due or
    // notified before has been handled when it returns.
    static void settle(DeviceArrivalMonitor& watcher) { watcher.start(); }
    void advance(DeviceArrivalMonitor& watcher, std::chrono::nanoseconds by) {
        clock->advance(by);
        settle(watcher);
    }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    hal::ScopedBackend scoped;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CallCounter arrivals;
    std::atomic<int> lookups{0};
};

TEST_F(DeviceArrivalMonitorTest, ReadyDeviceIsReportedAtStartThenEveryTenSecondsUntilStopped) {
    system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    auto watcher = monitor();
    watcher->start();
    EXPECT_EQ(arrivals.count(), 1);  // within start
    advance(*watcher, 9999ms);
    EXPECT_EQ(arrivals.count(), 1);
    advance(*watcher, 1ms);
    EXPECT_EQ(arrivals.count(), 2);
    advance(*watcher, 10s);
    EXPECT_EQ(arrivals.count(), 3);
    for (const std::string& label : arrivals.queues()) {
        EXPECT_EQ(label, "wexlo-pipe.device-arrival");
    }

    watcher->stop();
    advance(*watcher, 60s);
    ASSERT_TRUE(system->setNominalSampleRate("mic", 44100.0));
    settle(*watcher);
    EXPECT_EQ(arrivals.count(), 3);
}

TEST_F(DeviceArrivalMonitorTest, AbsentDeviceIsLookedUpEveryTenSecondsAndOnEveryListChange) {
    auto watcher = monitor();
    watcher->start();
    EXPECT_EQ(lookups.load(), 1);
    advance(*watcher, 9999ms);
    EXPECT_EQ(lookups.load(), 1);
    advance(*watcher, 1ms);
    EXPECT_EQ(lookups.load(), 2);

    advance(*watcher, 4s);
    system->addDevice({"other", "Other Mic", 1, 0, 48000.0, 480});
    settle(*watcher);
    EXPECT_EQ(lookups.load(), 3);
    // The list change replaced the poll that was due 6 s later.
    advance(*watcher, 9999ms);
    EXPECT_EQ(lookups.load(), 3);
    advance(*watcher, 1ms);
    EXPECT_EQ(lookups.load(), 4);
    EXPECT_EQ(arrivals.count(), 0);
}

TEST_F(DeviceArrivalMonitorTest, DeviceGainingInputChannelsIsReportedOnItsNotificationOrTheNextHalfSecondPoll) {
    for (const bool streamsWatched : {true, false}) {
        SCOPED_TRACE(streamsWatched ? "stream configuration watched" : "stream configuration not watchable");
        auto localSystem = std::make_shared<hal::SimulatedAudioSystem>();
        hal::ScopedBackend localScope(localSystem);
        if (!streamsWatched) {
            localSystem->failListenerRegistration("mic", hal::kPropertyStreamConfiguration, hal::kUnspecifiedError);
        }
        CallCounter counted;
        auto watcher = monitor(Capability::input, counted.handler());
        watcher->start();
        ::testing::internal::CaptureStderr();
        const hal::ObjectID id = localSystem->addDevice({"mic", "USB Mic", 0, 2, 48000.0, 480});
        settle(*watcher);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        const std::string status = std::to_string(hal::kUnspecifiedError);
        EXPECT_EQ(warnings, streamsWatched ? ""
                                           : "warning: could not watch input stream configuration of device " +
                                                 std::to_string(id) + " for readiness (OSStatus " + status +
                                                 ")\nwarning: could not watch output stream configuration of device " +
                                                 std::to_string(id) + " for readiness (OSStatus " + status + ")\n");
        EXPECT_EQ(counted.count(), 0);  // present, but no input yet

        advance(*watcher, 300ms);
        ASSERT_TRUE(localSystem->setStreamChannels("mic", hal::kScopeInput, 1));
        settle(*watcher);
        EXPECT_EQ(counted.count(), streamsWatched ? 1 : 0);
        advance(*watcher, 199ms);
        EXPECT_EQ(counted.count(), streamsWatched ? 1 : 0);
        advance(*watcher, 1ms);
        EXPECT_EQ(counted.count(), 1);
        watcher.reset();
        EXPECT_EQ(localSystem->listenerCount(), 0u);
    }
}

TEST_F(DeviceArrivalMonitorTest, ReadinessNeedsEveryReadAUsableRateAndTheCapability) {
    const hal::ObjectID mic = system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    const hal::ObjectID phones = system->addDevice({"phones", "Headphones", 0, 2, 48000.0, 480});
    EXPECT_TRUE(DeviceArrivalMonitor::isReady(mic, Capability::input));
    EXPECT_FALSE(DeviceArrivalMonitor::isReady(mic, Capability::output));
    EXPECT_TRUE(DeviceArrivalMonitor::isReady(phones, Capability::output));
    EXPECT_FALSE(DeviceArrivalMonitor::isReady(phones, Capability::input));
    EXPECT_FALSE(DeviceArrivalMonitor::isReady(0, Capability::input));

    struct Case {
        const char* what;
        std::function<void()> breakIt;
        std::function<void()> repair;
    };
    const Case cases[] = {
        {"unreadable name",
         [&] { system->failProperty("mic", hal::kPropertyName, hal::kScopeWildcard, hal::kUnspecifiedError); },
         [&] { system->failProperty("mic", hal::kPropertyName, hal::kScopeWildcard, hal::kNoError); }},
        {"unreadable output streams",
         [&] {
             system->failProperty("mic", hal::kPropertyStreamConfiguration, hal::kScopeOutput, hal::kUnspecifiedError);
         },
         [&] { system->failProperty("mic", hal::kPropertyStreamConfiguration, hal::kScopeOutput, hal::kNoError); }},
        {"unreadable rate",
         [&] {
             system->failProperty("mic", hal::kPropertyNominalSampleRate, hal::kScopeWildcard, hal::kUnspecifiedError);
         },
         [&] { system->failProperty("mic", hal::kPropertyNominalSampleRate, hal::kScopeWildcard, hal::kNoError); }},
        {"rate of 0", [&] { system->setNominalSampleRate("mic", 0.0); },
         [&] { system->setNominalSampleRate("mic", 48000.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakIt();
        EXPECT_FALSE(DeviceArrivalMonitor::isReady(mic, Capability::input));
        c.repair();
        EXPECT_TRUE(DeviceArrivalMonitor::isReady(mic, Capability::input));
    }
}

TEST_F(DeviceArrivalMonitorTest, DeviceIsReportedOnTheNotificationThatItsRateSettled) {
    system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    ASSERT_TRUE(system->setNominalSampleRate("mic", 0.0));
    auto watcher = monitor();
    watcher->start();
    EXPECT_EQ(arrivals.count(), 0);
    ASSERT_TRUE(system->setNominalSampleRate("mic", 48000.0));
    settle(*watcher);  // no time passes: the rate listener checked at once
    EXPECT_EQ(arrivals.count(), 1);
}

TEST_F(DeviceArrivalMonitorTest, ListenersFollowTheDeviceAndAreAllRemovedOnStop) {
    const size_t before = system->listenerCount();
    const hal::ObjectID first = system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    auto watcher = monitor();
    watcher->start();
    watcher->start();
    EXPECT_EQ(system->listenerCount(hal::kSystemObject), 1u);
    EXPECT_EQ(system->listenerCount(first), 3u);

    ASSERT_TRUE(system->removeDevice("mic"));
    settle(*watcher);
    EXPECT_EQ(system->listenerCount(first), 0u);
    const hal::ObjectID second = system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    ASSERT_NE(second, first);
    settle(*watcher);
    EXPECT_EQ(system->listenerCount(second), 3u);
    EXPECT_EQ(arrivals.count(), 2);  // at start, and when it came back

    watcher->stop();
    EXPECT_EQ(system->listenerCount(), before);
    watcher->start();  // a stopped monitor stays stopped
    EXPECT_EQ(system->listenerCount(), before);
    EXPECT_EQ(arrivals.count(), 2);
}

TEST_F(DeviceArrivalMonitorTest, DroppingTheMonitorStopsIt) {
    const size_t before = system->listenerCount();
    system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    auto watcher = monitor();
    watcher->start();
    watcher.reset();
    EXPECT_EQ(system->listenerCount(), before);
    clock->advance(60s);
    ASSERT_TRUE(system->setStreamChannels("mic", hal::kScopeInput, 2));
    std::this_thread::sleep_for(50ms);  // nothing may arrive, so nothing to wait for
    EXPECT_EQ(arrivals.count(), 1);
}

TEST_F(DeviceArrivalMonitorTest, UnwatchableDeviceListLeavesThePoll) {
    system->failListenerRegistration("", hal::kPropertyDevices, hal::kUnspecifiedError);
    auto watcher = monitor();
    ::testing::internal::CaptureStderr();
    watcher->start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: could not watch the device list for arrivals (OSStatus " +
                  std::to_string(hal::kUnspecifiedError) + ")\n");
    advance(*watcher, 2s);
    system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    settle(*watcher);
    EXPECT_EQ(arrivals.count(), 0);
    advance(*watcher, 8s);
    EXPECT_EQ(arrivals.count(), 1);
    watcher->stop();
    EXPECT_EQ(system->listenerCount(), 0u);
}

TEST_F(DeviceArrivalMonitorTest, UnwatchableRateIsLeftOutOfTheRegistration) {
    system->failListenerRegistration("mic", hal::kPropertyNominalSampleRate, hal::kUnspecifiedError);
    const hal::ObjectID id = system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    auto watcher = monitor();
    ::testing::internal::CaptureStderr();
    watcher->start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: could not watch sample rate of device " +
                                                            std::to_string(id) + " for readiness (OSStatus " +
                                                            std::to_string(hal::kUnspecifiedError) + ")\n");
    EXPECT_EQ(system->listenerCount(id), 2u);
    // The warning is not repeated on later checks of the same device.
    ::testing::internal::CaptureStderr();
    advance(*watcher, 10s);
    advance(*watcher, 10s);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(arrivals.count(), 3);
    watcher->stop();  // removes the two that were installed, and only those
    EXPECT_EQ(system->listenerCount(), 0u);
}

// --- from other threads ---------------------------------------------------------------------------

TEST_F(DeviceArrivalMonitorTest, NoArrivalAfterStopReturnsWhileChecksRunFlatOut) {
    system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> calls{0};
        std::atomic<bool> stopReturned{false};
        std::atomic<int> late{0};
        // Zero intervals: the queue checks again the moment it has finished, on the steady clock.
        auto watcher = std::make_unique<DeviceArrivalMonitor>(
            "mic", DeviceArrivalMonitor::resolveThroughSystem, 0ns, 0ns,
            [](AudioDeviceID device) { return DeviceArrivalMonitor::isReady(device, Capability::input); },
            [&] {
                if (stopReturned.load()) {
                    late.fetch_add(1);
                }
                calls.fetch_add(1);
            });
        watcher->start();
        while (calls.load() < 3) {
            std::this_thread::yield();
        }
        watcher->stop();
        stopReturned.store(true);
        const int atStop = calls.load();
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(calls.load(), atStop);
        watcher.reset();
        EXPECT_EQ(late.load(), 0);
    }
}

TEST_F(DeviceArrivalMonitorTest, TheLastReferenceMayGoInsideOnArrival) {
    const size_t before = system->listenerCount();
    std::mutex mutex;
    std::unique_ptr<DeviceArrivalMonitor> held;
    std::weak_ptr<int> sentinel;
    std::atomic<int> calls{0};
    {
        auto alive = std::make_shared<int>(0);
        sentinel = alive;
        held = monitor(Capability::input, [&, alive] {
            calls.fetch_add(1);
            std::unique_ptr<DeviceArrivalMonitor> doomed;
            {
                std::lock_guard lock(mutex);
                doomed = std::move(held);
            }
            doomed.reset();  // stop and release, on the monitor's own queue
            arrivals.record();
        });
    }
    held->start();  // the device is absent: nothing runs the handler yet
    system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    ASSERT_TRUE(arrivals.waitFor(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(held, nullptr);
    }
    EXPECT_EQ(system->listenerCount(), before);
    // The handler (and what it holds) goes with the monitor's state once the check has returned.
    for (int i = 0; i < 500 && !sentinel.expired(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(sentinel.expired());
    clock->advance(60s);
    ASSERT_TRUE(system->setStreamChannels("mic", hal::kScopeInput, 2));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST(DeviceArrivalMonitorFactory, MakesMonitorsOnTheSystemTranslation) {
    auto system = std::make_shared<hal::SimulatedAudioSystem>();
    hal::ScopedBackend scoped(system);
    system->addDevice({"phones", "Headphones", 0, 2, 48000.0, 480});
    CallCounter arrivals;
    const DeviceArrivalMonitor::Factory make = DeviceArrivalMonitor::factory();
    std::unique_ptr<ArrivalWatching> asInput = make("phones", Capability::input, arrivals.handler());
    std::unique_ptr<ArrivalWatching> asOutput = make("phones", Capability::output, arrivals.handler());
    asInput->start();
    EXPECT_EQ(arrivals.count(), 0);
    asOutput->start();
    EXPECT_EQ(arrivals.count(), 1);
    EXPECT_EQ(arrivals.queues(), std::vector<std::string>{"wexlo-pipe.device-arrival"});
}

}  // namespace
}  // namespace wexlo
