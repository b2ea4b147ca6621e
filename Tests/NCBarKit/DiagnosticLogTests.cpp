#include <gtest/gtest.h>

#include "NCBarKit/Logging/CapturingLogSink.h"
#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/Logging/JournalLogSink.h"

namespace wexlo {
namespace {

using Line = CapturingLogSink::Line;

TEST(DiagnosticLog, WritesTheExactLineUnderItsCategory) {
    auto sink = std::make_shared<CapturingLogSink>();
    DiagnosticLog send(LogCategory::send, sink);
    DiagnosticLog speaker(LogCategory::speakerIO, sink);
    send("pipeline started: device-id 7, native-rate 48000 Hz, engine dfn3, bypass false");
    speaker("100% %s %n done");
    EXPECT_EQ(sink->lines(),
              (std::vector<Line>{
                  {LogCategory::send, "pipeline started: device-id 7, native-rate 48000 Hz, engine dfn3, bypass false"},
                  {LogCategory::speakerIO, "100% %s %n done"}}));
    EXPECT_EQ(sink->messages(LogCategory::speakerIO), std::vector<std::string>{"100% %s %n done"});
}

TEST(DiagnosticLog, TheDefaultLogsFollowTheInstalledStandardSink) {
    auto sink = std::make_shared<CapturingLogSink>();
    const auto previous = LogSink::replaceStandard(sink);
    const std::function<void(const std::string&)> asDependency = recvDiagnosticLog();
    asDependency("pipeline stopped");
    sendDiagnosticLog()("episode 1 manual re-evaluate");
    LogSink::replaceStandard(previous);
    sendDiagnosticLog()("not captured");
    EXPECT_EQ(sink->lines(), (std::vector<Line>{{LogCategory::recv, "pipeline stopped"},
                                                {LogCategory::send, "episode 1 manual re-evaluate"}}));
}

TEST(DiagnosticLog, CategoriesCarryTheirLogNames) {
    EXPECT_EQ(logCategoryName(LogCategory::send), "send");
    EXPECT_EQ(logCategoryName(LogCategory::recv), "recv");
    EXPECT_EQ(logCategoryName(LogCategory::speakerIO), "speaker-io");
}

TEST(JournalLogSink, StandardErrorFallbackWritesOneLinePerMessageVerbatim) {
    ::testing::internal::CaptureStderr();
    JournalLogSink::writeToStandardError(LogCategory::speakerIO, "50% %d");
    JournalLogSink::writeToStandardError(LogCategory::send, "second");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "wexlo[speaker-io]: 50% %d\nwexlo[send]: second\n");
}

}  // namespace
}  // namespace wexlo
