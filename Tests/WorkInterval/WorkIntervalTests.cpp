/*
 * Checks the C functions that give a thread realtime scheduling and count work intervals that end
 * too late. The order of use is join, then pairs of start and finish on the returned handle, then
 * leave, which restores the old scheduling class. Joining alters the calling thread and the system
 * may refuse it, so the tests that join a named interval do so on a thread of their own, and those
 * that need realtime skip where it is refused.
 */
#include "WorkInterval/WorkInterval.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// Each case runs on a fresh thread: scheduling changes stay with that thread.
void onFreshThread(const std::function<void()>& body) {
    // The join below keeps body and everything it captured by reference alive until the thread
    // ends. An ASSERT or GTEST_SKIP inside body leaves only body, not the test.
    std::thread thread(body);
    thread.join();
}

// Removes CAP_SYS_NICE from the calling thread only (capabilities are per thread on Linux).
bool dropNiceCapabilityForThisThread() {
    // A pid of 0 means the calling thread. Version 3 splits the capability sets over two 32-bit
    // words, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    data[CAP_SYS_NICE / 32].effective &= ~bit;
    // The permitted bit must go too, or the thread could raise the capability again. The kernel
    // also refuses an effective bit that is not permitted, so both are cleared together.
    data[CAP_SYS_NICE / 32].permitted &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

// A soft limit above zero lets an unprivileged thread use realtime priorities. A failed query
// counts as no such limit.
bool hasRealtimeRlimit() {
    rlimit limit{};
    return getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0;
}

// A refused join returns null, so a caller may pass that result on to the other functions without
// checking it first.
TEST(WorkInterval, NullHandleIsHarmless) {
    EXPECT_EQ(wexlo_audio_work_interval_join(nullptr), nullptr);
    EXPECT_FALSE(wexlo_audio_work_interval_start(nullptr, 1000));
    EXPECT_EQ(wexlo_audio_work_interval_finish(nullptr), EINVAL);
    wexlo_audio_work_interval_leave(nullptr);
    EXPECT_EQ(wexlo_audio_work_interval_missed_count(nullptr), 0u);
}

TEST(WorkInterval, RefusedJoinReturnsNullAndLeavesSchedulingAlone) {
    // With such a limit the join could succeed even without the capability, and there would be no
    // refusal to test.
    if (hasRealtimeRlimit()) GTEST_SKIP() << "RLIMIT_RTPRIO grants realtime scheduling without privilege";
    onFreshThread([] {
        ASSERT_TRUE(dropNiceCapabilityForThisThread());
        EXPECT_EQ(wexlo_audio_work_interval_join("wexlo-pipe.processing"), nullptr);
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    });
}

// Where the system grants realtime scheduling (root or an rtprio limit), the joined thread
// runs SCHED_FIFO, counts late intervals, and gets its old class back on leave.
TEST(WorkInterval, JoinedThreadRunsRealtimeAndCountsMisses) {
    onFreshThread([] {
        wexlo_audio_work_interval* interval = wexlo_audio_work_interval_join("wexlo-pipe.processing");
        if (interval == nullptr) GTEST_SKIP() << "this system refuses realtime scheduling";
        // The reset-on-fork flag comes back combined with the policy, so it is masked out before
        // the comparison.
        EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
        EXPECT_EQ(wexlo_audio_work_interval_policy(interval), SCHED_FIFO);

        EXPECT_EQ(wexlo_audio_work_interval_finish(interval), EINVAL);  // nothing open
        EXPECT_TRUE(wexlo_audio_work_interval_start(interval, 10'000'000'000ull));
        // The refused start must also leave the open interval's deadline alone; with a length of 1
        // the finish below would count as a miss.
        EXPECT_FALSE(wexlo_audio_work_interval_start(interval, 1));  // already open
        EXPECT_EQ(wexlo_audio_work_interval_finish(interval), 0);
        EXPECT_EQ(wexlo_audio_work_interval_missed_count(interval), 0u);

        EXPECT_TRUE(wexlo_audio_work_interval_start(interval, 1000));
        // Spins for 200 microseconds, far beyond the interval's 1000 nanoseconds, so the finish is
        // certain to be late.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < until) {
        }
        EXPECT_EQ(wexlo_audio_work_interval_finish(interval), 0);
        EXPECT_EQ(wexlo_audio_work_interval_missed_count(interval), 1u);

        // Added to the current time without a limit, this length would wrap round to just before
        // now and count as late.
        EXPECT_TRUE(wexlo_audio_work_interval_start(interval, UINT64_MAX));  // saturates, never late
        EXPECT_EQ(wexlo_audio_work_interval_finish(interval), 0);
        EXPECT_EQ(wexlo_audio_work_interval_missed_count(interval), 1u);
        // Only the three successful finishes count, not the one that returned EINVAL.
        EXPECT_EQ(wexlo_audio_work_interval_finished_count(interval), 3u);

        wexlo_audio_work_interval_leave(interval);
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    });
}

TEST(WorkInterval, ChildrenOfAJoinedThreadDoNotInheritRealtime) {
    onFreshThread([] {
        wexlo_audio_work_interval* interval = wexlo_audio_work_interval_join("wexlo-pipe.processing");
        if (interval == nullptr) GTEST_SKIP() << "this system refuses realtime scheduling";
        int childPolicy = -1;
        // The child must be created between join and leave, because a thread takes its class from
        // its creator at creation.
        std::thread child([&] { childPolicy = sched_getscheduler(0); });
        child.join();
        wexlo_audio_work_interval_leave(interval);
        // Threads inherit the creator's class unless reset-on-fork is set.
        EXPECT_EQ(childPolicy, SCHED_OTHER);
    });
}

}  // namespace
