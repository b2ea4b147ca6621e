// Replaces the work-interval library with a recording fake: these definitions win over the
// archive's at link time, so the thread's use of the four calls is observable.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "NCCore/Realtime/ProcessingThread.h"
#include "ProcessingThreadTestSupport.h"
#include "WorkInterval/WorkInterval.h"

struct wexlo_audio_work_interval {
    int unused;
};

namespace {
struct FakeShim {
    std::atomic<bool> refuseJoin{false};
    std::atomic<int> joins{0};
    std::atomic<int> starts{0};
    std::atomic<int> finishes{0};
    std::atomic<int> leaves{0};
    std::atomic<uint64_t> lastDeadline{0};
    std::atomic<bool> startedOnWrongHandle{false};
    std::mutex nameLock;
    std::string joinedName;
    wexlo_audio_work_interval handle{};

    void reset() {
        refuseJoin = false;
        joins = starts = finishes = leaves = 0;
        lastDeadline = 0;
        startedOnWrongHandle = false;
        std::lock_guard lock(nameLock);
        joinedName.clear();
    }
};
FakeShim fake;
}  // namespace

extern "C" {
wexlo_audio_work_interval* wexlo_audio_work_interval_join(const char* name) {
    fake.joins++;
    {
        std::lock_guard lock(fake.nameLock);
        fake.joinedName = name;
    }
    return fake.refuseJoin ? nullptr : &fake.handle;
}
bool wexlo_audio_work_interval_start(wexlo_audio_work_interval* interval, uint64_t deadline_ns) {
    if (interval != &fake.handle) fake.startedOnWrongHandle = true;
    fake.starts++;
    fake.lastDeadline = deadline_ns;
    return true;
}
int wexlo_audio_work_interval_finish(wexlo_audio_work_interval*) {
    fake.finishes++;
    return 0;
}
void wexlo_audio_work_interval_leave(wexlo_audio_work_interval*) { fake.leaves++; }
}

namespace wexlo {
namespace {

using testing::eventually;
using testing::ThreadRig;

class ProcessingThreadInterval : public ::testing::Test {
protected:
    void SetUp() override { fake.reset(); }

    // Runs `frames` frames through a thread with the given deadline; returns frames processed.
    int64_t runFrames(std::optional<double> deadline, int64_t frames, bool bypassed = false) {
        rig.bypass->setBypassed(bypassed);
        ProcessingThread thread(rig.engine, rig.raw, rig.processed, rig.stats, 3, rig.bypass, deadline);
        thread.start();
        for (int64_t f = 0; f < frames; ++f) {
            EXPECT_TRUE(rig.feedRaw(480));
            EXPECT_TRUE(eventually([&] { return rig.processed->availableToRead() == (f + 1) * 480; }));
        }
        thread.stopAndJoin();
        return rig.processed->availableToRead() / 480;
    }

    ThreadRig rig;
};

TEST_F(ProcessingThreadInterval, EachProcessedFrameRunsInsideAnInterval) {
    EXPECT_EQ(runFrames(0.002, 5), 5);
    EXPECT_EQ(fake.joins.load(), 1);
    {
        std::lock_guard lock(fake.nameLock);
        EXPECT_EQ(fake.joinedName, "wexlo-pipe.processing");
    }
    EXPECT_EQ(fake.starts.load(), 5);
    EXPECT_EQ(fake.finishes.load(), 5);
    EXPECT_EQ(fake.lastDeadline.load(), 2'000'000u);
    EXPECT_FALSE(fake.startedOnWrongHandle.load());
    EXPECT_EQ(fake.leaves.load(), 1);
    EXPECT_EQ(rig.engine->calls.load(), 5);
}

TEST_F(ProcessingThreadInterval, DeadlineTruncatesToWholeNanoseconds) {
    runFrames(0.0000015005, 1);
    EXPECT_EQ(fake.lastDeadline.load(), 1500u);
}

TEST_F(ProcessingThreadInterval, BypassedFramesOpenNoInterval) {
    EXPECT_EQ(runFrames(0.002, 3, true), 3);
    EXPECT_EQ(fake.joins.load(), 1);
    EXPECT_EQ(fake.starts.load(), 0);
    EXPECT_EQ(fake.leaves.load(), 1);
}

TEST_F(ProcessingThreadInterval, RefusedJoinStillProcessesEveryFrame) {
    fake.refuseJoin = true;
    EXPECT_EQ(runFrames(0.002, 4), 4);
    EXPECT_EQ(rig.engine->calls.load(), 4);
    EXPECT_EQ(fake.starts.load(), 0);
    EXPECT_EQ(fake.finishes.load(), 0);
    EXPECT_EQ(fake.leaves.load(), 0);
}

TEST_F(ProcessingThreadInterval, NoDeadlineMeansNoInterval) {
    EXPECT_EQ(runFrames(std::nullopt, 2), 2);
    EXPECT_EQ(fake.joins.load(), 0);
    EXPECT_EQ(fake.starts.load(), 0);
}

}  // namespace
}  // namespace wexlo
