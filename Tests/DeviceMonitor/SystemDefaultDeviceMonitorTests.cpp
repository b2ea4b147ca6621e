#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "CallCounter.h"
#include "NCCore/Devices/SystemDefaultDeviceMonitor.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using Side = SystemDefaultDeviceMonitor::Side;

class SystemDefaultDeviceMonitorTest : public ::testing::Test {
protected:
    SystemDefaultDeviceMonitorTest() : system(std::make_shared<hal::SimulatedAudioSystem>()), scoped(system) {
        system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
        system->addDevice({"phones", "Headphones", 0, 2, 48000.0, 480});
        system->addDevice({"speakers", "Speakers", 0, 2, 48000.0, 480});
        system->setDefaultDevice(hal::kScopeInput, "mic");
        system->setDefaultDevice(hal::kScopeOutput, "phones");
    }
    // A started or stopped monitor's start only waits for its queue: notifications made
    // before have been handled when it returns.
    static void settle(SystemDefaultDeviceMonitor& watcher) { watcher.start(); }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    hal::ScopedBackend scoped;
    CallCounter changes;
};

TEST_F(SystemDefaultDeviceMonitorTest, ReaderGivesTheDefaultsUIDOrNone) {
    const hal::Status failing = hal::kUnspecifiedError;
    struct Case {
        const char* what;
        std::function<void()> setUp;
        Side side;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"default input", [] {}, Side::input, "mic"},
        {"default output", [] {}, Side::output, "phones"},
        {"no default output", [&] { system->setDefaultDevice(hal::kScopeOutput, ""); }, Side::output, std::nullopt},
        // The reader never needs the device list.
        {"device list unreadable",
         [&] { system->failProperty("", hal::kPropertyDevices, hal::kScopeWildcard, failing); }, Side::output,
         "phones"},
        {"default unreadable",
         [&] { system->failProperty("", hal::kPropertyDefaultOutputDevice, hal::kScopeWildcard, failing); },
         Side::output, std::nullopt},
        {"default's UID unreadable",
         [&] { system->failProperty("phones", hal::kPropertyDeviceUID, hal::kScopeWildcard, failing); }, Side::output,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        EXPECT_EQ(SystemDefaultDeviceMonitor::currentDefaultUID(c.side), c.expected);
        system->setDefaultDevice(hal::kScopeOutput, "phones");
        for (auto selector : {hal::kPropertyDevices, hal::kPropertyDefaultOutputDevice}) {
            system->failProperty("", selector, hal::kScopeWildcard, hal::kNoError);
        }
        system->failProperty("phones", hal::kPropertyDeviceUID, hal::kScopeWildcard, hal::kNoError);
    }
}

TEST_F(SystemDefaultDeviceMonitorTest, ItsSidesDefaultAndTheDeviceListAreHeardUntilStop) {
    const size_t before = system->listenerCount();
    SystemDefaultDeviceMonitor watcher(Side::output, changes.handler());
    watcher.start();
    watcher.start();
    EXPECT_EQ(system->listenerCount(), before + 2);

    ASSERT_TRUE(system->setDefaultDevice(hal::kScopeInput, ""));  // the other side
    settle(watcher);
    EXPECT_EQ(changes.count(), 0);
    ASSERT_TRUE(system->setDefaultDevice(hal::kScopeOutput, "speakers"));
    settle(watcher);
    EXPECT_EQ(changes.count(), 1);
    system->addDevice({"usb", "USB Headset", 1, 2, 48000.0, 480});
    settle(watcher);
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.queues(), (std::vector<std::string>{"wexlo-pipe.system-default", "wexlo-pipe.system-default"}));

    watcher.stop();
    watcher.stop();
    EXPECT_EQ(system->listenerCount(), before);
    ASSERT_TRUE(system->setDefaultDevice(hal::kScopeOutput, "phones"));
    ASSERT_TRUE(system->removeDevice("usb"));
    watcher.start();  // stays stopped
    EXPECT_EQ(system->listenerCount(), before);
    ASSERT_TRUE(system->setDefaultDevice(hal::kScopeOutput, "speakers"));
    std::this_thread::sleep_for(20ms);  // nothing may arrive, so nothing to wait for
    EXPECT_EQ(changes.count(), 2);
}

TEST_F(SystemDefaultDeviceMonitorTest, UnwatchableDefaultLeavesTheDeviceList) {
    system->failListenerRegistration("", hal::kPropertyDefaultInputDevice, hal::kUnspecifiedError);
    const size_t before = system->listenerCount();
    SystemDefaultDeviceMonitor watcher(Side::input, changes.handler());
    ::testing::internal::CaptureStderr();
    watcher.start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: could not watch system default device for system-default changes (OSStatus " +
                  std::to_string(hal::kUnspecifiedError) + ")\n");
    EXPECT_EQ(system->listenerCount(), before + 1);
    ASSERT_TRUE(system->removeDevice("phones"));
    settle(watcher);
    EXPECT_EQ(changes.count(), 1);
    watcher.stop();
    EXPECT_EQ(system->listenerCount(), before);
}

TEST_F(SystemDefaultDeviceMonitorTest, UnwatchableDeviceListIsWarnedAbout) {
    system->failListenerRegistration("", hal::kPropertyDevices, hal::kUnspecifiedError);
    SystemDefaultDeviceMonitor watcher(Side::output, changes.handler());
    ::testing::internal::CaptureStderr();
    watcher.start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: could not watch device list for system-default changes (OSStatus " +
                  std::to_string(hal::kUnspecifiedError) + ")\n");
    ASSERT_TRUE(system->setDefaultDevice(hal::kScopeOutput, "speakers"));
    settle(watcher);
    EXPECT_EQ(changes.count(), 1);
}

// --- from other threads ---------------------------------------------------------------------------

TEST_F(SystemDefaultDeviceMonitorTest, NoChangeAfterStopReturnsWhileDefaultsChurn) {
    std::atomic<bool> done{false};
    std::thread churn([&] {
        bool flip = false;
        while (!done.load()) {
            system->setDefaultDevice(hal::kScopeOutput, (flip = !flip) ? "speakers" : "phones");
        }
    });
    for (int round = 0; round < 30; ++round) {
        std::atomic<int> calls{0};
        std::atomic<bool> stopReturned{false};
        std::atomic<int> late{0};
        auto watcher = std::make_unique<SystemDefaultDeviceMonitor>(Side::output, [&] {
            if (stopReturned.load()) {
                late.fetch_add(1);
            }
            calls.fetch_add(1);
        });
        watcher->start();
        while (calls.load() < 2) {
            std::this_thread::yield();
        }
        watcher->stop();
        stopReturned.store(true);
        watcher.reset();
        EXPECT_EQ(late.load(), 0);
    }
    done.store(true);
    churn.join();
}

TEST_F(SystemDefaultDeviceMonitorTest, TheLastReferenceMayGoInsideOnChange) {
    const size_t before = system->listenerCount();
    std::mutex mutex;
    std::unique_ptr<SystemDefaultWatching> held;
    held = SystemDefaultDeviceMonitor::factory()(Side::output, [&] {
        std::unique_ptr<SystemDefaultWatching> doomed;
        {
            std::lock_guard lock(mutex);
            doomed = std::move(held);
        }
        doomed.reset();
        changes.record();
    });
    held->start();
    ASSERT_TRUE(system->setDefaultDevice(hal::kScopeOutput, "speakers"));
    ASSERT_TRUE(changes.waitFor(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(held, nullptr);
    }
    EXPECT_EQ(system->listenerCount(), before);
    ASSERT_TRUE(system->setDefaultDevice(hal::kScopeOutput, "phones"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(changes.count(), 1);
}

}  // namespace
}  // namespace wexlo
