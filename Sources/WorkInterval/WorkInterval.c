#define _GNU_SOURCE
#include "WorkInterval/WorkInterval.h"

#include <errno.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* SCHED_FIFO, low enough that device IO threads (PipeWire's data loop runs far higher) still
 * preempt us. SCHED_DEADLINE is not used: it needs the same privilege as SCHED_FIFO, so it is
 * never the only one granted, and its fixed runtime budget would throttle an engine whose frame
 * takes longer than the reservation instead of letting it finish late. */
enum { kPreferredPriority = 10 };

struct wexlo_audio_work_interval {
    pid_t tid;
    int previousPolicy;
    struct sched_param previousParam;
    int policy;
    bool open;
    uint64_t deadlineNs; /* absolute CLOCK_MONOTONIC time of the open interval's deadline */
    atomic_uint_fast64_t finished;
    atomic_uint_fast64_t missed;
};

static uint64_t nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts); /* vDSO: no system call */
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int setFifo(int priority) {
    struct sched_param param = {.sched_priority = priority};
    /* Children of this thread must not inherit realtime scheduling. */
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

static bool promoteCallingThread(void) {
    if (setFifo(kPreferredPriority) == 0) return true;
    if (errno != EPERM) return false;
    /* Unprivileged users may still hold an RLIMIT_RTPRIO below our preference. */
    struct rlimit limit;
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= kPreferredPriority) {
        return false;
    }
    return setFifo((int)limit.rlim_cur) == 0;
}

wexlo_audio_work_interval* wexlo_audio_work_interval_join(const char* name) {
    if (name == NULL) return NULL;
    wexlo_audio_work_interval* interval = calloc(1, sizeof *interval);
    if (interval == NULL) return NULL;
    interval->tid = gettid();
    interval->previousPolicy = sched_getscheduler(0);
    if (interval->previousPolicy < 0 || sched_getparam(0, &interval->previousParam) != 0 || !promoteCallingThread()) {
        free(interval);
        return NULL;
    }
    interval->policy = SCHED_FIFO;
    atomic_init(&interval->finished, 0);
    atomic_init(&interval->missed, 0);
    return interval;
}

bool wexlo_audio_work_interval_start(wexlo_audio_work_interval* interval, uint64_t deadline_ns) {
    if (interval == NULL || interval->open) return false;
    const uint64_t now = nowNs();
    interval->deadlineNs = deadline_ns > UINT64_MAX - now ? UINT64_MAX : now + deadline_ns;
    interval->open = true;
    return true;
}

int wexlo_audio_work_interval_finish(wexlo_audio_work_interval* interval) {
    if (interval == NULL || !interval->open) return EINVAL;
    interval->open = false;
    if (nowNs() > interval->deadlineNs) atomic_fetch_add_explicit(&interval->missed, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&interval->finished, 1, memory_order_relaxed);
    return 0;
}

void wexlo_audio_work_interval_leave(wexlo_audio_work_interval* interval) {
    if (interval == NULL) return;
    /* By thread ID, so the joined thread is restored even when another thread leaves for it. */
    sched_setscheduler(interval->tid, interval->previousPolicy, &interval->previousParam);
    free(interval);
}

uint64_t wexlo_audio_work_interval_finished_count(const wexlo_audio_work_interval* interval) {
    if (interval == NULL) return 0;
    return atomic_load_explicit(&((wexlo_audio_work_interval*)interval)->finished, memory_order_relaxed);
}

uint64_t wexlo_audio_work_interval_missed_count(const wexlo_audio_work_interval* interval) {
    if (interval == NULL) return 0;
    return atomic_load_explicit(&((wexlo_audio_work_interval*)interval)->missed, memory_order_relaxed);
}

int wexlo_audio_work_interval_policy(const wexlo_audio_work_interval* interval) {
    return interval == NULL ? -1 : interval->policy;
}
