/*
 * Drives a playback unit against a simulated audio system, from mono samples in a ring buffer to
 * what the device's output sink records. A test adds a device, builds a unit with make, fills the
 * ring with feed, starts the unit and steps the device with runCycles. At 48 kHz the samples
 * should come out unchanged, while at 44.1 kHz a converter pulls them through the same render
 * path. A fault-injecting backend in front of the simulation makes chosen configuration steps or
 * the start fail.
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
#include "NCCore/Engines/PassthroughSuppressor.h"
#include "NCCore/Units/AUHALError.h"
#include "NCCore/Units/PlaybackUnit.h"

namespace wexlo {
namespace {

class PlaybackUnitTest : public ::testing::Test {
protected:
    // system, faulty and scoped depend on one another in this order, and members are built in
    // declaration order, so the declarations below must not be rearranged.
    PlaybackUnitTest()
        : system(std::make_shared<hal::SimulatedAudioSystem>()),
          faulty(std::make_shared<testing::FaultyBackend>(system)),
          scoped(faulty),
          ring(std::make_shared<SPSCRingBuffer>(48000)),
          stats(std::make_shared<PipelineStats>()),
          bypass(std::make_shared<BypassFlag>()) {}

    // Attaches a fresh sink with as many channels as the device has outputs and keeps it in the
    // fixture. A second call replaces sink, so the checks then see the device added last. The
    // default of 96000 frames is two seconds at 48 kHz.
    AudioDeviceInfo add(const hal::SimulatedDeviceSpec& spec, uint64_t recordFrames = 96000) {
        const hal::ObjectID id = system->addDevice(spec);
        sink = std::make_shared<hal::MemoryCaptureSink>(spec.outputChannels, recordFrames);
        system->setOutputSink(spec.uid, sink);
        return DeviceFinder::readDevice(id);
    }
    // The ring, counters and bypass flag are shared with the fixture, so a test can feed and
    // observe the unit after it is built. The suppressor is new for each unit.
    std::unique_ptr<PlaybackUnit> make(const AudioDeviceInfo& device) {
        return std::make_unique<PlaybackUnit>(device, ring, std::make_shared<PassthroughSuppressor>(), stats, 3,
                                              bypass);
    }
    // Returns void because ASSERT_TRUE can only be used in such a function. A block that does not
    // fit the ring fails the test.
    void feed(const std::vector<float>& samples) {
        ASSERT_TRUE(ring->write(samples.data(), static_cast<int64_t>(samples.size())));
    }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    std::shared_ptr<testing::FaultyBackend> faulty;
    hal::ScopedBackend scoped;
    std::shared_ptr<SPSCRingBuffer> ring;
    std::shared_ptr<PipelineStats> stats;
    std::shared_ptr<BypassFlag> bypass;
    std::shared_ptr<hal::MemoryCaptureSink> sink;
};

// Rises in equal steps strictly between 0 and 1: ramp(2400) runs from 1/2401 to 2400/2401. No
// sample is zero and neighbours differ, so inserted silence, a repeat or a shift shows up in a
// comparison.
std::vector<float> ramp(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i + 1) / static_cast<float>(count + 1);
    }
    return samples;
}

TEST_F(PlaybackUnitTest, StereoDeviceAt48kHzGetsTheSameMonoSamplesOnBothChannels) {
    const AudioDeviceInfo speakers = add({"speakers", "Speakers", 0, 2, 48000.0, 256});
    auto unit = make(speakers);
    EXPECT_FALSE(unit->usesSampleRateConverter());
    EXPECT_EQ(unit->deviceBufferFrames(), 480u);
    // Exactly five callbacks of 480 frames, so the ring runs dry just as the last one is served
    // and no underrun may be counted.
    const std::vector<float> signal = ramp(2400);
    feed(signal);
    unit->start();
    ASSERT_TRUE(system->runCycles("speakers", 5));
    ASSERT_EQ(sink->framesWritten(), 2400u);
    // An exact float comparison is possible because no converter is involved and the suppressor
    // passes samples through.
    EXPECT_EQ(sink->channel(0), signal);
    EXPECT_EQ(sink->channel(1), signal);
    // Counts blocks, not samples: 2400 samples make five blocks of 480.
    EXPECT_EQ(stats->framesProcessed.load(), 5);
    EXPECT_EQ(stats->underruns.load(), 0);

    system->loseBuffers("speakers", 2);
    system->skipCycles("speakers", 1);
    ASSERT_TRUE(system->runCycles("speakers", 2));
    EXPECT_EQ(stats->lostCycles.load(), 2);
    EXPECT_EQ(stats->graphXruns.load(), 1);
}

TEST_F(PlaybackUnitTest, At44100TheConverterPullsThroughTheRenderLoop) {
    const AudioDeviceInfo headset = add({"headset", "Headset", 2, 2, 44100.0, 441});
    auto unit = make(headset);
    ASSERT_TRUE(unit->usesSampleRateConverter());
    EXPECT_EQ(unit->configuredSampleRate(), 44100.0);
    EXPECT_EQ(unit->converterMaximumInputFrames(), 4523);
    EXPECT_EQ(unit->deviceBufferFrames(), 441u);

    unit->start();
    // Priming: the loop hands the converter zeros, so the device hears silence.
    ASSERT_TRUE(system->runCycles("headset", 3));
    for (float s : sink->channel(0)) {
        ASSERT_EQ(s, 0.0f);
    }
    // A 1 kHz tone at 48 kHz comes out as the same tone at 44.1 kHz on both channels.
    std::vector<float> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    }
    // One second of tone is more than enough: 50 cycles of 441 frames last half a second and use
    // about 24000 samples.
    feed(tone);
    // Drops the primed silence, so the size and the halves below refer to the tone alone.
    sink->clear();
    ASSERT_TRUE(system->runCycles("headset", 50));
    const std::vector<float> left = sink->channel(0);
    EXPECT_EQ(left, sink->channel(1));
    ASSERT_EQ(left.size(), 50u * 441u);
    double peak = 0.0;
    int crossings = 0;
    // The second half starts at index 11025, past the change from silence to tone. It also keeps
    // left[i - 1] within the vector.
    for (size_t i = left.size() / 2; i < left.size(); ++i) {
        peak = std::max(peak, static_cast<double>(std::abs(left[i])));
        // Adds 1 for each sign change. A tone has two per period, so 0.25 s at 1 kHz gives about
        // 500.
        crossings += (left[i - 1] < 0.0f) != (left[i] < 0.0f);
    }
    EXPECT_NEAR(peak, 0.5, 0.02);
    EXPECT_NEAR(crossings, 2 * 1000 * 0.25, 3);  // a quarter second of a 1 kHz tone
    EXPECT_EQ(stats->playbackConverterErrors.load(), 0);
}

TEST_F(PlaybackUnitTest, OversizedRequestAt44100IsSilenceAndOneConverterError) {
    const AudioDeviceInfo headset = add({"headset", "Headset", 0, 2, 44100.0, 441});
    auto unit = make(headset);
    // The ring holds plenty of non-zero samples, so silence at the output must come from the
    // refused request and not from an underrun.
    feed(std::vector<float>(20000, 0.25f));
    unit->start();
    // Changed after construction, which had set 441 frames. At 48 kHz, 5000 output frames need
    // about 5442 input frames, more than the 4523 the converter reports as its maximum in the test
    // above.
    ASSERT_EQ(hal::setPropertyValue(headset.id, {hal::kPropertyBufferFrameSize}, uint32_t{5000}), hal::kNoError);
    sink->clear();
    ASSERT_TRUE(system->runCycles("headset", 1));
    EXPECT_EQ(stats->playbackConverterErrors.load(), 1);
    const std::vector<float> out = sink->channel(0);
    // The device still gets a full buffer, filled with zeros.
    ASSERT_EQ(out.size(), 5000u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(ring->availableToRead(), 20000);  // nothing was consumed
}

// Calls render directly with lists that do not match the three channels: first two buffers, one of
// them without data, then none. The unit must follow the list it is given and not its own channel
// count.
TEST_F(PlaybackUnitTest, BufferListsShorterThanTheChannelsOrWithoutDataAreServedAsTheyAre) {
    const AudioDeviceInfo speakers = add({"speakers", "Speakers", 0, 3, 48000.0, 480});
    auto unit = make(speakers);
    const std::vector<float> signal = ramp(1920);
    feed(signal);
    // The ramp has no negative values, so a sample that render left unwritten would still read -1.
    std::vector<float> first(480, -1.0f);
    hal::AudioBuffer buffers[2] = {{1, 480 * 4, first.data()}, {1, 480 * 4, nullptr}};
    hal::AudioBufferList list{2, buffers};
    ASSERT_EQ(unit->render(480, &list), hal::kNoError);
    EXPECT_EQ(first, std::vector<float>(signal.begin(), signal.begin() + 480));
    hal::AudioBufferList empty{0, nullptr};
    EXPECT_EQ(unit->render(480, &empty), hal::kNoError);
    // The first call took 480 of the 1920 samples; the call with the empty list took none.
    EXPECT_EQ(ring->availableToRead(), 1440);
}

TEST_F(PlaybackUnitTest, EachConfigurationStepThatReachesTheDeviceNamesItselfWhenItFails) {
    const AudioDeviceInfo headset = add({"headset", "Headset", 2, 2, 44100.0, 441});
    const char* const steps[] = {"binding playback unit to Headset", "reading configured playback format for Headset",
                                 "setting playback client format (44100.0 Hz float)", "initializing playback unit"};
    faulty->ioInfoFailure = hal::kBadDeviceError;
    for (int read = 1; read <= 4; ++read) {
        SCOPED_TRACE(steps[read - 1]);
        // Starts the count afresh, so that read n of this attempt is the one that fails.
        faulty->ioInfoReads = 0;
        faulty->failIOInfoRead = read;
        try {
            // The returned unit is not needed, since the constructor itself is expected to throw.
            make(headset);
            ADD_FAILURE() << "no error";
        } catch (const AUHALError& error) {
            EXPECT_EQ(error.errorCase(), AUHALError::Case::osStatus);
            EXPECT_EQ(std::string(error.what()), std::string("Core Audio error while ") + steps[read - 1] +
                                                     " (OSStatus " + std::to_string(hal::kBadDeviceError) + ")");
        }
    }
    faulty->failIOInfoRead = 0;
    faulty->ioInfoReads = 0;
    make(headset);
    // Four reads for four listed steps, so the table above leaves none out.
    EXPECT_EQ(faulty->ioInfoReads, 4);
}

TEST_F(PlaybackUnitTest, ConfigurationAndStartFailuresNameTheirStep) {
    const AudioDeviceInfo speakers = add({"speakers", "Desk Speakers", 0, 2, 48000.0, 480});
    // The read itself succeeds and just the value is impossible, which tests the unit's own range
    // check for a negative rate.
    faulty->ioRateOverride[speakers.id] = -1.0;
    try {
        make(speakers);
        ADD_FAILURE() << "no error";
    } catch (const AUHALError& error) {
        EXPECT_STREQ(error.what(),
                     "Invalid sample rate while reading configured playback format for Desk Speakers: -1.0 Hz");
    }
    faulty->ioRateOverride.clear();
    auto unit = make(speakers);
    unit->stop();
    faulty->connectFailure[speakers.id] = hal::kUnspecifiedError;
    try {
        unit->start();
        ADD_FAILURE() << "no error";
    } catch (const AUHALError& error) {
        // The same status in the capture tests adds a hint about the microphone permission;
        // playback names just the step.
        EXPECT_EQ(error.operation(), "starting playback unit");
        EXPECT_EQ(error.status(), hal::kUnspecifiedError);
    }
    EXPECT_FALSE(unit->isStarted());
}

}  // namespace
}  // namespace wexlo
