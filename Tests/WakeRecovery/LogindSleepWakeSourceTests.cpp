/*
 * Points the system bus address at a socket that does not exist and checks that observing fails on
 * both calls but warns only once. The address is set before the source can open Qt's shared
 * connection.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "NCBarKit/WakeRecovery/LogindSleepWakeSource.h"
#include "../Support/QtTestSupport.h"

namespace wexlo {
namespace {

TEST(LogindSleepWakeSource, WithoutASystemBusWarnsOnceAndStaysOff) {
    testing::application();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/wexlo-test-bus", 1);
    LogindSleepWakeSource source;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(source.observe([] {}, [] {}));
    EXPECT_FALSE(source.observe([] {}, [] {}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: no system bus to hear about sleep and wake; automatic recovery after sleep is off\n");
}

}  // namespace
}  // namespace wexlo
