#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCCore/Units/AUHALError.h"
#include "NCCore/Units/AUHALSupport.h"

namespace wexlo {
namespace {

TEST(AUHALErrorTest, DescriptionsKeepTheirPayload) {
    const AUHALError status = AUHALError::osStatus("binding capture unit to USB Mic", -10851);
    EXPECT_STREQ(status.what(), "Core Audio error while binding capture unit to USB Mic (OSStatus -10851)");
    EXPECT_EQ(status.errorCase(), AUHALError::Case::osStatus);
    EXPECT_EQ(status.status(), -10851);
    EXPECT_EQ(status.operation(), "binding capture unit to USB Mic");

    const AUHALError rate = AUHALError::invalidSampleRate("reading configured capture format for Mic", 0.0);
    EXPECT_STREQ(rate.what(), "Invalid sample rate while reading configured capture format for Mic: 0.0 Hz");
    EXPECT_EQ(rate.rate(), 0.0);

    EXPECT_STREQ(AUHALError::componentNotFound().what(), "AUHAL (kAudioUnitSubType_HALOutput) component not found");
}

TEST(AUHALSupportTest, RequestedBufferFramesAreTenMillisecondsRoundedHalfAway) {
    struct Case {
        double rate;
        std::optional<uint32_t> frames;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c :
         {Case{48000.0, 480u}, Case{44100.0, 441u}, Case{96000.0, 960u}, Case{22050.0, 221u}, Case{50.0, 1u},
          Case{49.0, std::nullopt}, Case{0.0, std::nullopt}, Case{-48000.0, std::nullopt}, Case{nan, std::nullopt},
          Case{inf, std::nullopt}, Case{1e12, std::nullopt}}) {
        SCOPED_TRACE(c.rate);
        if (c.frames) {
            EXPECT_EQ(AUHALSupport::requestedBufferFrames(c.rate), *c.frames);
        } else {
            try {
                AUHALSupport::requestedBufferFrames(c.rate);
                ADD_FAILURE() << "no error";
            } catch (const AUHALError& error) {
                EXPECT_EQ(error.errorCase(), AUHALError::Case::invalidSampleRate);
                EXPECT_EQ(error.operation(), "calculating device IO buffer size");
            }
        }
    }
}

TEST(AUHALSupportTest, WithoutAnAudioSystemThereIsNoComponent) {
    hal::ScopedBackend none(nullptr);
    try {
        AUHALSupport::makeAUHAL();
        ADD_FAILURE() << "no error";
    } catch (const AUHALError& error) {
        EXPECT_EQ(error.errorCase(), AUHALError::Case::componentNotFound);
    }
}

TEST(AUHALSupportTest, BufferRequestReportsWhatTheDeviceGranted) {
    auto system = std::make_shared<hal::SimulatedAudioSystem>();
    hal::ScopedBackend scoped(system);
    const hal::ObjectID mic = system->addDevice({"mic", "Mic", 1, 0, 48000.0, 256});
    EXPECT_EQ(AUHALSupport::requestBufferFrameSize(mic, 480), 480u);
    // Below the device's minimum: it grants its nearest size.
    EXPECT_EQ(AUHALSupport::requestBufferFrameSize(mic, 2), hal::SimulatedAudioSystem::kMinimumBufferFrames);
    system->failProperty("mic", hal::kPropertyBufferFrameSize, hal::kScopeWildcard, hal::kUnspecifiedError);
    EXPECT_EQ(AUHALSupport::requestBufferFrameSize(mic, 480), std::nullopt);
}

}  // namespace
}  // namespace wexlo
