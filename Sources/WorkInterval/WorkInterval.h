#pragma once

/* Deadline scheduling for the processing thread. Linux has no audio work intervals: joining
 * moves the calling thread to a realtime scheduling class when the system allows it, and
 * start/finish bracket each frame to count missed deadlines. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wexlo_audio_work_interval wexlo_audio_work_interval;

/* Joins the calling thread; null when the system refuses (no privileges) or on bad input. */
wexlo_audio_work_interval* wexlo_audio_work_interval_join(const char* name);

/* Opens one interval that should finish within `deadline_ns`; false when the handle is null
 * or an interval is already open. Realtime-safe. */
bool wexlo_audio_work_interval_start(wexlo_audio_work_interval* interval, uint64_t deadline_ns);

/* Closes the open interval: 0, or EINVAL without one. Counts a miss when it ran late. */
int wexlo_audio_work_interval_finish(wexlo_audio_work_interval* interval);

/* Restores the thread's previous scheduling and frees the handle. Null is ignored. */
void wexlo_audio_work_interval_leave(wexlo_audio_work_interval* interval);

/* Diagnostics, readable from any thread. */
uint64_t wexlo_audio_work_interval_finished_count(const wexlo_audio_work_interval* interval);
uint64_t wexlo_audio_work_interval_missed_count(const wexlo_audio_work_interval* interval);
/* The scheduling policy the thread was given (SCHED_FIFO). */
int wexlo_audio_work_interval_policy(const wexlo_audio_work_interval* interval);

#ifdef __cplusplus
}
#endif
