#include <gtest/gtest.h>

#include <unordered_set>

#include "NCCore/Devices/DeviceFailure.h"

namespace wexlo {
namespace {

TEST(DeviceFailureTest, MessagesPrintRatesAsWholeHertz) {
    const DeviceFailure rate = DeviceFailure::sampleRateChanged("mic", "USB Mic", 44100.9, 48000.0);
    EXPECT_EQ(rate.kind, DeviceFailure::Kind::sampleRateChanged);
    EXPECT_EQ(rate.message,
              "Device \"USB Mic\" changed to 44100 Hz while running; it was configured at 48000 Hz. The audio "
              "pipeline will be rebuilt.");
    const DeviceFailure gone = DeviceFailure::disappeared("mic", "USB Mic");
    EXPECT_EQ(gone.message, "Device \"USB Mic\" disappeared while running (unplugged?).");
    EXPECT_EQ(gone, DeviceFailure::disappeared("mic", "USB Mic"));
    EXPECT_NE(gone, DeviceFailure::disappeared("mic2", "USB Mic"));
    const std::unordered_set<DeviceFailure::Kind> kinds{rate.kind, gone.kind, rate.kind};
    EXPECT_EQ(kinds.size(), 2u);
}

}  // namespace
}  // namespace wexlo
