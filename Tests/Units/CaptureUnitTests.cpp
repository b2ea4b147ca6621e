/*
 * Drives a capture unit against a simulated audio system, from device callbacks to the mono
 * samples in a ring buffer. The fixture puts a fault-injecting backend in front of the simulation
 * and installs it, so device reads and IO connections can be made to fail on demand. A test adds a
 * device, builds a unit around the shared ring and counters, starts it, and steps the device by
 * hand with runCycles. No real clock is involved, so the expected sample counts follow from the
 * number of cycles run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "FaultyBackend.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Units/AUHALError.h"
#include "NCCore/Units/CaptureUnit.h"

namespace wexlo {
namespace {

class CaptureUnitTest : public ::testing::Test {
protected:
    // Members are built in declaration order: faulty wraps system and scoped takes faulty, so
    // these three must keep their order. Destruction runs backwards, so scoped goes before the
    // fixture gives up its own pointers to the backends.
    CaptureUnitTest()
        : system(std::make_shared<hal::SimulatedAudioSystem>()),
          faulty(std::make_shared<testing::FaultyBackend>(system)),
          scoped(faulty),
          ring(std::make_shared<SPSCRingBuffer>(48000)),
          stats(std::make_shared<PipelineStats>()) {}

    AudioDeviceInfo add(const hal::SimulatedDeviceSpec& spec) {
        return DeviceFinder::readDevice(system->addDevice(spec));
    }
    // Sizes the vector by what is available and reads it in one go, which leaves the ring empty
    // for the next measurement.
    std::vector<float> drain() {
        std::vector<float> samples(static_cast<size_t>(ring->availableToRead()));
        ring->read(samples.data(), static_cast<int64_t>(samples.size()));
        return samples;
    }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    std::shared_ptr<testing::FaultyBackend> faulty;
    hal::ScopedBackend scoped;
    std::shared_ptr<SPSCRingBuffer> ring;
    std::shared_ptr<PipelineStats> stats;
};

TEST_F(CaptureUnitTest, StereoDeviceAt48kHzWritesEachCallbackMixedToMono) {
    const AudioDeviceInfo mic = add({"mic", "Mic", 2, 0, 48000.0, 256});
    // The channels hold different constants, so the mix can be told from a copy of either one:
    // (0.2 + 0.6) / 2 = 0.4.
    system->setInputSource(
        "mic", hal::makeBufferSource({std::vector<float>(4096, 0.2f), std::vector<float>(4096, 0.6f)}, true));
    CaptureUnit unit(mic, ring, stats);
    EXPECT_FALSE(unit.usesSampleRateConverter());
    EXPECT_EQ(unit.converterLatencyMilliseconds(), 0.0);
    EXPECT_EQ(unit.configuredSampleRate(), 48000.0);
    EXPECT_EQ(unit.deviceBufferFrames(), 480u);  // 10 ms requested and granted

    unit.start();
    // The second start must change nothing; if it connected the device again, three cycles could
    // deliver more than the 1440 samples expected below.
    unit.start();
    ASSERT_TRUE(system->runCycles("mic", 3));
    const std::vector<float> samples = drain();
    ASSERT_EQ(samples.size(), 3u * 480u);
    for (float s : samples) {
        ASSERT_FLOAT_EQ(s, 0.4f);
    }
    // Nothing was drained while the cycles ran, so the fill level rose 480, 960, 1440 and the mark
    // keeps the last value.
    EXPECT_EQ(stats->ringHighWatermark.load(), 1440);
    EXPECT_EQ(stats->overruns.load(), 0);
    EXPECT_EQ(stats->lostCycles.load(), 0);

    // What the server lost on the way reaches the route's counters.
    system->loseBuffers("mic", 1);
    system->skipCycles("mic", 2);
    // The losses are set up between cycles, so the unit needs further callbacks before it can
    // report them. Different amounts, one and two, show that the two counters are not mixed up.
    ASSERT_TRUE(system->runCycles("mic", 2));
    EXPECT_EQ(stats->lostCycles.load(), 1);
    EXPECT_EQ(stats->graphXruns.load(), 2);
}

TEST_F(CaptureUnitTest, StereoDeviceAt44100IsConvertedTo48kHz) {
    const AudioDeviceInfo headset = add({"headset", "Headset", 2, 2, 44100.0, 512});
    system->setInputSource("headset", hal::makeToneSource(440.0, 0.5f));
    CaptureUnit unit(headset, ring, stats);
    EXPECT_TRUE(unit.usesSampleRateConverter());
    EXPECT_EQ(unit.configuredSampleRate(), 44100.0);
    // 10 ms at 44.1 kHz is 441 frames, so the unit replaced the 512 the device started with.
    EXPECT_EQ(unit.deviceBufferFrames(), 441u);
    EXPECT_EQ(unit.converterMaximumInputFrames(), 4096);
    EXPECT_GT(unit.converterLatencyMilliseconds(), 0.0);

    unit.start();
    // 100 cycles of 441 frames are 44100 input frames, which become about 48000 at the output
    // rate.
    ASSERT_TRUE(system->runCycles("headset", 100));  // one second
    const std::vector<float> samples = drain();
    // One second in, one second out at 48 kHz, less what the converter still holds.
    EXPECT_NEAR(static_cast<double>(samples.size()), 48000.0, 200.0);
    EXPECT_EQ(stats->captureErrors.load(), 0);  // the client format has both channels
    EXPECT_EQ(stats->captureConverterErrors.load(), 0);
    EXPECT_EQ(stats->fifoOverruns.load(), 0);
    float peak = 0.0f;
    // Looks at the second half so that the converter's start-up does not affect the peak.
    // Averaging two equal channels keeps the amplitude at 0.5; adding them would give 1.0.
    for (size_t i = samples.size() / 2; i < samples.size(); ++i) {
        peak = std::max(peak, std::abs(samples[i]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.02f);
}

TEST_F(CaptureUnitTest, ConfigurationFailuresNameTheStepAndDevice) {
    const AudioDeviceInfo mic = add({"mic", "USB Mic", 1, 0, 48000.0, 480});
    // The backend still reports success and changes just the rate, so the unit has to check the
    // value itself and not rely on the status.
    faulty->ioRateOverride[mic.id] = 0.0;
    try {
        CaptureUnit unit(mic, ring, stats);
        ADD_FAILURE() << "no error";
    } catch (const AUHALError& error) {
        EXPECT_EQ(error.errorCase(), AUHALError::Case::invalidSampleRate);
        EXPECT_STREQ(error.what(), "Invalid sample rate while reading configured capture format for USB Mic: 0.0 Hz");
    }
    // Without this the second part would still have the rate fault set as well as the missing
    // device.
    faulty->ioRateOverride.clear();

    // The info was read while the device existed, so its ID is now stale but its name is still
    // there for the error text.
    AudioDeviceInfo gone = mic;
    system->removeDevice("mic");
    try {
        CaptureUnit unit(gone, ring, stats);
        ADD_FAILURE() << "no error";
    } catch (const AUHALError& error) {
        EXPECT_EQ(error.errorCase(), AUHALError::Case::osStatus);
        EXPECT_EQ(error.operation(), "binding capture unit to USB Mic");
        EXPECT_EQ(error.status(), hal::kBadDeviceError);
    }
}

// The constructor reads the device's IO info once per listed step, in this order, so failing read
// n must produce the text of step n. With n = 3, two reads pass through and the third fails while
// the client format is being set.
TEST_F(CaptureUnitTest, EachConfigurationStepThatReachesTheDeviceNamesItselfWhenItFails) {
    const AudioDeviceInfo headset = add({"headset", "Headset", 2, 2, 44100.0, 441});
    const char* const steps[] = {"binding capture unit to Headset", "reading configured capture format for Headset",
                                 "setting capture client format (44100.0 Hz float)", "initializing capture unit"};
    faulty->ioInfoFailure = hal::kBadDeviceError;
    for (int read = 1; read <= 4; ++read) {
        SCOPED_TRACE(steps[read - 1]);
        // The backend compares a running count with failIOInfoRead, so the count has to start from
        // zero for each attempt.
        faulty->ioInfoReads = 0;
        faulty->failIOInfoRead = read;
        try {
            CaptureUnit unit(headset, ring, stats);
            ADD_FAILURE() << "no error";
        } catch (const AUHALError& error) {
            EXPECT_EQ(error.errorCase(), AUHALError::Case::osStatus);
            EXPECT_EQ(error.status(), hal::kBadDeviceError);
            EXPECT_EQ(std::string(error.what()), std::string("Core Audio error while ") + steps[read - 1] +
                                                     " (OSStatus " + std::to_string(hal::kBadDeviceError) + ")");
        }
    }
    // The count is raised before it is compared, so it is at least 1 and a target of 0 matches no
    // read.
    faulty->failIOInfoRead = 0;
    faulty->ioInfoReads = 0;
    CaptureUnit unit(headset, ring, stats);  // and without a fault it builds
    // Pins the number of reads. An added or dropped read would shift the numbering that the loop
    // above depends on.
    EXPECT_EQ(faulty->ioInfoReads, 4);
}

TEST_F(CaptureUnitTest, OversizedCallbackCountsOneErrorAndWritesNothing) {
    const AudioDeviceInfo mic = add({"mic", "Mic", 1, 0, 48000.0, 480});
    system->setInputSource("mic", hal::makeToneSource(440.0, 0.5f));
    CaptureUnit unit(mic, ring, stats);
    // The size has to change after construction, because the constructor requests its own 10 ms
    // buffer and would replace an earlier setting.
    unit.start();
    // Someone else switches the device to 5000-frame buffers while we run.
    ASSERT_EQ(hal::setPropertyValue(mic.id, {hal::kPropertyBufferFrameSize}, uint32_t{5000}), hal::kNoError);
    ASSERT_TRUE(system->runCycles("mic", 1));
    EXPECT_EQ(stats->captureErrors.load(), 1);
    EXPECT_EQ(ring->availableToRead(), 0);
}

TEST_F(CaptureUnitTest, FullRingRefusesTheWholeBlockAndCountsOneOverrun) {
    // The unit receives the ring when it is built, so the smaller one must be in place first.
    ring = std::make_shared<SPSCRingBuffer>(1000);
    const AudioDeviceInfo mic = add({"mic", "Mic", 1, 0, 48000.0, 480});
    CaptureUnit unit(mic, ring, stats);
    const std::vector<float> filler(900, 0.0f);
    // This leaves room for 100 samples, fewer than the 480 of one callback. A partial write would
    // raise the level to 1000, so the 900 checked below shows that the block was dropped whole.
    ASSERT_TRUE(ring->write(filler.data(), 900));
    unit.start();
    ASSERT_TRUE(system->runCycles("mic", 1));
    EXPECT_EQ(stats->overruns.load(), 1);
    EXPECT_EQ(ring->availableToRead(), 900);
}

TEST_F(CaptureUnitTest, StopBeforeStartDoesNothingAndStartFailureNamesThePermission) {
    const AudioDeviceInfo mic = add({"mic", "Mic", 1, 0, 48000.0, 480});
    CaptureUnit unit(mic, ring, stats);
    unit.stop();
    EXPECT_FALSE(unit.isStarted());
    // Set after construction, so the unit is fully configured and the failure comes from
    // connecting IO in start.
    faulty->connectFailure[mic.id] = hal::kUnspecifiedError;
    try {
        unit.start();
        ADD_FAILURE() << "no error";
    } catch (const AUHALError& error) {
        EXPECT_EQ(error.operation(), "starting capture unit (microphone permission (TCC) missing?)");
    }
    // A failed start leaves the unit stopped but usable: once the fault is cleared, the same
    // object starts normally.
    EXPECT_FALSE(unit.isStarted());
    faulty->connectFailure.clear();
    unit.start();
    EXPECT_TRUE(unit.isStarted());
    unit.stop();
    unit.stop();
    EXPECT_FALSE(unit.isStarted());
}

}  // namespace
}  // namespace wexlo

namespace wexlo {
namespace {

// A device without inputs breaks a precondition, so the process ends instead of an AUHALError
// being thrown. GoogleTest runs suites whose names end in DeathTest before the others. The
// threadsafe style runs the binary again for the child, and the statement builds its own backend
// because no fixture is used here.
TEST(CaptureUnitDeathTest, DeviceWithoutInputChannelsIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto system = std::make_shared<hal::SimulatedAudioSystem>();
            hal::ScopedBackend scoped(system);
            const AudioDeviceInfo speakers = DeviceFinder::readDevice(system->addDevice({"s", "Speakers", 0, 2}));
            CaptureUnit unit(speakers, std::make_shared<SPSCRingBuffer>(480), std::make_shared<PipelineStats>());
        },
        "capture device must have input channels");
}

}  // namespace
}  // namespace wexlo
