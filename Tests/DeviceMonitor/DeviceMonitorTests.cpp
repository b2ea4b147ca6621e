#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/DeviceMonitor.h"
#include "NCCore/Support/SerialQueue.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;

// Collects reports from whichever thread makes them.
class Reports {
public:
    DeviceMonitor::FailureHandler handler() {
        return [this](const DeviceFailure& failure) {
            std::lock_guard lock(mutex_);
            failures_.push_back(failure);
            threads_.push_back(std::this_thread::get_id());
            const SerialQueue* queue = SerialQueue::current();
            queues_.push_back(queue ? queue->label() : std::string());
            changed_.notify_all();
        };
    }
    bool waitForFirst(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !failures_.empty(); });
    }
    std::vector<DeviceFailure> all() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    // The label of the serial queue each report ran on ("" off any queue).
    std::vector<std::string> queues() {
        std::lock_guard lock(mutex_);
        return queues_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeviceFailure> failures_;
    std::vector<std::thread::id> threads_;
    std::vector<std::string> queues_;
};

class DeviceMonitorTest : public ::testing::Test {
protected:
    DeviceMonitorTest() : system(std::make_shared<hal::SimulatedAudioSystem>()), scoped(system) {
        mic = DeviceFinder::readDevice(system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480}));
        phones = DeviceFinder::readDevice(system->addDevice({"phones", "Headphones", 0, 2, 48000.0, 480}));
        stats = std::make_shared<PipelineStats>();
    }
    std::unique_ptr<DeviceMonitor> monitor() {
        return std::make_unique<DeviceMonitor>(std::vector<AudioDeviceInfo>{mic, phones},
                                               std::map<std::string, double>{{"mic", 48000.0}, {"phones", 48000.0}},
                                               stats, reports.handler());
    }
    // Lets queued notifications run out before counting.
    static void settle() { std::this_thread::sleep_for(100ms); }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    hal::ScopedBackend scoped;
    AudioDeviceInfo mic;
    AudioDeviceInfo phones;
    std::shared_ptr<PipelineStats> stats;
    Reports reports;
};

TEST_F(DeviceMonitorTest, RateChangeIsReportedOnceOnTheMonitorQueue) {
    auto watcher = monitor();
    watcher->start();
    watcher->start();
    ASSERT_TRUE(system->setNominalSampleRate("mic", 44100.0));
    ASSERT_TRUE(reports.waitForFirst());
    ASSERT_TRUE(system->setNominalSampleRate("mic", 32000.0));
    settle();
    const auto failures = reports.all();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], (DeviceFailure{DeviceFailure::Kind::sampleRateChanged, "mic",
                                          "Device \"USB Mic\" changed to 44100 Hz while running; it was configured "
                                          "at 48000 Hz. The audio pipeline will be rebuilt."}));
    EXPECT_NE(reports.threads()[0], std::this_thread::get_id());
    EXPECT_EQ(reports.queues()[0], "wexlo-pipe.device-monitor");
    EXPECT_EQ(stats->rateChanges.load(), 1);
    EXPECT_TRUE(watcher->hasFailed());
}

TEST_F(DeviceMonitorTest, UnplugAndRateChangeTogetherGiveOneReport) {
    auto watcher = monitor();
    watcher->start();
    ASSERT_TRUE(system->removeDevice("mic"));
    ASSERT_TRUE(system->setNominalSampleRate("phones", 96000.0));
    ASSERT_TRUE(reports.waitForFirst());
    settle();
    const auto failures = reports.all();
    ASSERT_EQ(failures.size(), 1u);
    if (failures[0].kind == DeviceFailure::Kind::disappeared) {
        EXPECT_EQ(failures[0].message, "Device \"USB Mic\" disappeared while running (unplugged?).");
        EXPECT_EQ(stats->rateChanges.load(), 0);
    } else {
        EXPECT_EQ(failures[0].deviceUID, "phones");
        EXPECT_EQ(stats->rateChanges.load(), 1);
    }
}

TEST_F(DeviceMonitorTest, DeviceBackUnderANewIDCountsAsDisappeared) {
    auto watcher = monitor();
    watcher->start();
    ASSERT_TRUE(system->removeDevice("mic"));
    const hal::ObjectID again = system->addDevice({"mic", "USB Mic", 1, 0, 48000.0, 480});
    ASSERT_NE(again, mic.id);
    ASSERT_TRUE(reports.waitForFirst());
    settle();
    const auto failures = reports.all();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, DeviceFailure::Kind::disappeared);
    EXPECT_EQ(failures[0].deviceUID, "mic");
}

TEST_F(DeviceMonitorTest, DeviceAlreadyGoneIsReportedFromWithinStart) {
    ASSERT_TRUE(system->removeDevice("phones"));
    auto watcher = monitor();
    watcher->start();
    const auto failures = reports.all();  // no waiting: start itself reported
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, DeviceFailure::Kind::disappeared);
    EXPECT_EQ(failures[0].deviceUID, "phones");
    EXPECT_EQ(reports.threads()[0], std::this_thread::get_id());
}

TEST_F(DeviceMonitorTest, FailedReadsNeverReport) {
    system->failProperty("mic", hal::kPropertyNominalSampleRate, hal::kScopeWildcard, hal::kUnspecifiedError);
    system->failProperty("", hal::kPropertyTranslateUIDToDevice, hal::kScopeWildcard, hal::kUnspecifiedError);
    auto watcher = monitor();
    watcher->start();
    ASSERT_TRUE(system->setNominalSampleRate("mic", 44100.0));
    ASSERT_TRUE(system->removeDevice("mic"));
    settle();
    EXPECT_TRUE(reports.all().empty());
    EXPECT_FALSE(watcher->hasFailed());
}

TEST_F(DeviceMonitorTest, UnconfiguredDeviceIsWatchedAgainstItsNominalRate) {
    DeviceMonitor watcher({mic}, {}, nullptr, reports.handler());
    EXPECT_EQ(watcher.devices()[0].configuredSampleRate, 48000.0);
    watcher.start();
    ASSERT_TRUE(system->setNominalSampleRate("mic", 16000.0));
    ASSERT_TRUE(reports.waitForFirst());
}

TEST_F(DeviceMonitorTest, StopRemovesExactlyItsListenersAndLaterEventsGoUnheard) {
    const size_t before = system->listenerCount();
    auto watcher = monitor();
    watcher->start();
    EXPECT_EQ(system->listenerCount(), before + 3);
    watcher->stop();
    watcher->stop();
    EXPECT_EQ(system->listenerCount(), before);
    ASSERT_TRUE(system->removeDevice("mic"));
    settle();
    EXPECT_TRUE(reports.all().empty());
}

TEST_F(DeviceMonitorTest, ListenerThatCannotBeInstalledLeavesThePresenceCheck) {
    system->failListenerRegistration("mic", hal::kPropertyNominalSampleRate, hal::kUnspecifiedError);
    ::testing::internal::CaptureStderr();
    auto watcher = monitor();
    watcher->start();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("warning: could not watch sample rate of USB Mic (OSStatus "), std::string::npos) << errors;
    ASSERT_TRUE(system->removeDevice("mic"));
    ASSERT_TRUE(reports.waitForFirst());
    EXPECT_EQ(reports.all()[0].kind, DeviceFailure::Kind::disappeared);
}

TEST_F(DeviceMonitorTest, DeviceListListenerThatCannotBeInstalledLeavesTheRateChecks) {
    system->failListenerRegistration("", hal::kPropertyDevices, hal::kUnspecifiedError);
    ::testing::internal::CaptureStderr();
    auto watcher = monitor();
    watcher->start();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "warning: could not watch the device list for removals (OSStatus " +
                          std::to_string(hal::kUnspecifiedError) + ")\n");
    ASSERT_TRUE(system->setNominalSampleRate("phones", 44100.0));
    ASSERT_TRUE(reports.waitForFirst());
    EXPECT_EQ(reports.all()[0].kind, DeviceFailure::Kind::sampleRateChanged);
    watcher->stop();
    system->failListenerRegistration("", hal::kPropertyDevices, hal::kNoError);
}

TEST_F(DeviceMonitorTest, StopRacingNotificationsIsSafe) {
    // Start/stop against a stream of changes from another thread: at most one report, no crash.
    std::atomic<bool> done{false};
    std::thread churn([&] {
        double rate = 48000.0;
        while (!done.load()) {
            rate = rate == 48000.0 ? 44100.0 : 48000.0;
            system->setNominalSampleRate("phones", rate);
        }
    });
    for (int i = 0; i < 50; ++i) {
        Reports own;  // dies right after its monitor: a late delivery would touch a dead object
        {
            DeviceMonitor watcher({mic, phones}, {{"mic", 48000.0}, {"phones", 48000.0}}, stats, own.handler());
            watcher.start();
            watcher.stop();
        }
        EXPECT_LE(own.all().size(), 1u);
    }
    done.store(true);
    churn.join();
}

}  // namespace
}  // namespace wexlo
