// The process-wide logger behind df_create's log level. ctest runs every test in its own
// process, so each starts with no logger installed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "korvel/DfHandle.h"
#include "korvel/DfLogger.h"
#include "korvel/Log.h"
#include "korvel/LogChannel.h"
#include "korvel/deep_filter.h"

namespace {

using Handle = std::unique_ptr<DFState, HandleDeleter>;
using korvel::log::Level;

Handle create(const char* level) {
    DFState* st = df_create(designedArchive("dfn3_identity.tar.gz").c_str(), 100.0f, level);
    EXPECT_NE(st, nullptr) << df_last_error();
    return Handle(st);
}

std::vector<korvel::log::LogMessage> drain(const DFState& st) {
    std::vector<korvel::log::LogMessage> out;
    if (!st.log_receiver) return out;
    while (auto m = st.log_receiver->try_recv()) out.push_back(std::move(*m));
    return out;
}

void processClippingFrame(DFState* st) {
    std::vector<float> in = noiseSignal(480), out(480);
    in[100] = -1.0f;
    df_process_frame(st, in.data(), out.data());
}

}  // namespace

TEST(DfLogger, ClippingWarningsReachOnlyAnInstalledLogger) {
    Handle quiet = create(nullptr);
    ASSERT_TRUE(quiet);
    processClippingFrame(quiet.get());  // no logger yet: dropped
    EXPECT_FALSE(quiet->log_receiver.has_value());

    Handle logging = create("WARN");
    ASSERT_TRUE(logging);
    EXPECT_TRUE(drain(*logging).empty());  // creation logs at info and debug only
    processClippingFrame(logging.get());
    processClippingFrame(quiet.get());  // the logger is process-wide
    std::vector<float> calm = noiseSignal(480), out(480);
    df_process_frame(logging.get(), calm.data(), out.data());

    auto messages = drain(*logging);
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.level, Level::warn);
        EXPECT_EQ(m.text, "Possible clipping detected (1.000).");
        EXPECT_EQ(m.module_path, std::optional<std::string>("korvel::processor"));
        EXPECT_TRUE(m.line.has_value());
    }
}

TEST(DfLogger, InfoLevelSeesCreationRecords) {
    Handle logging = create("info");
    ASSERT_TRUE(logging);
    std::vector<std::string> texts;
    for (const auto& m : drain(*logging)) texts.push_back(m.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Init encoder"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Running with model type deepfilternet3 lookahead 2"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Loading model with id: korvel-designed\n"), texts.end());
}

TEST(DfLogger, SecondInstallGetsAReceiverThatStaysEmpty) {
    Handle first = create("warn");
    Handle second = create("trace");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(second->log_receiver.has_value());
    processClippingFrame(second.get());
    EXPECT_TRUE(drain(*second).empty());
    EXPECT_EQ(drain(*first).size(), 1u);  // the first logger's level (warn) still applies
    EXPECT_EQ(korvel::log::max_level(), korvel::log::LevelFilter::warn);
}

TEST(DfLogger, UnknownLevelIsRefusedAndBadUTF8DisablesLogging) {
    EXPECT_EQ(df_create(designedArchive("dfn3_identity.tar.gz").c_str(), 100.0f, "verbose"), nullptr);
    EXPECT_STREQ(df_last_error(), "Could not parse log level");

    testing::internal::CaptureStderr();
    Handle st = create("\xff\xfe");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st);
    EXPECT_TRUE(err.starts_with("Could not parse log_level ")) << err;
    EXPECT_FALSE(st->log_receiver.has_value());
    EXPECT_EQ(korvel::log::max_level(), korvel::log::LevelFilter::off);
}

TEST(DfLogger, FiltersByLevelAndModuleTreeAndFallsBackToStdout) {
    auto [sender, receiver] = korvel::log::make_log_channel();
    auto receiverBox = std::make_unique<korvel::log::LogReceiver>(std::move(receiver));
    korvel::DfLogger logger(sender, Level::info);
    EXPECT_TRUE(logger.enabled({Level::info, "korvel::processor"}));
    EXPECT_TRUE(logger.enabled({Level::error, "korvel::params"}));
    EXPECT_FALSE(logger.enabled({Level::debug, "korvel::processor"}));
    EXPECT_FALSE(logger.enabled({Level::error, "other::module"}));
    EXPECT_FALSE(logger.enabled({Level::error, "korvelx"}));

    korvel::log::Record record{{Level::warn, "korvel::a::reexport_dataset_modules::b"},
                               "hello",
                               std::string_view("korvel::a::reexport_dataset_modules::b"),
                               std::nullopt,
                               12u};
    logger.log(record);
    auto m = receiverBox->try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->module_path, std::optional<std::string>("korvel::a:b"));
    EXPECT_EQ(m->line, std::optional<std::uint32_t>(12u));

    receiverBox.reset();
    testing::internal::CaptureStdout();
    logger.log(record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DfDataloader | WARN | hello\n");
}

TEST(LogChannel, FullChannelDropsOldestAndCountsThem) {
    auto [sender, receiver] = korvel::log::make_log_channel(3);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sender.send({Level::warn, std::to_string(i), std::nullopt, std::nullopt}));
    EXPECT_EQ(receiver.dropped(), 2u);
    std::vector<std::string> texts;
    while (auto m = receiver.try_recv()) texts.push_back(m->text);
    EXPECT_EQ(texts, (std::vector<std::string>{"2", "3", "4"}));
    // Draining makes room again; the count stays.
    EXPECT_TRUE(sender.send({Level::warn, "5", std::nullopt, std::nullopt}));
    EXPECT_EQ(receiver.try_recv()->text, "5");
    EXPECT_EQ(receiver.dropped(), 2u);
}

TEST(LogChannel, UndrainedHandleKeepsAtMostTheDefaultCapacity) {
    auto [sender, receiver] = korvel::log::make_log_channel();
    const size_t sent = korvel::log::log_channel_capacity + 100;
    for (size_t i = 0; i < sent; ++i) (void)sender.send({Level::warn, "x", std::nullopt, std::nullopt});
    size_t received = 0;
    while (receiver.try_recv()) ++received;
    EXPECT_EQ(received, korvel::log::log_channel_capacity);
    EXPECT_EQ(receiver.dropped(), 100u);
}
