/* C interface of the korvel deep-filter engine: one mono DeepFilterNet3 stream per handle. */
#ifndef KORVEL_DEEP_FILTER_H
#define KORVEL_DEEP_FILTER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DFState DFState;

/* Loads the model archive at `path` (NUL-terminated UTF-8) and builds the engine.
 * `atten_lim` is the attenuation limit in dB (sign ignored, >= 100 means none);
 * `log_level` is "error", "warn", "info", "debug" or "trace" (any case), or NULL for no logging.
 * Returns NULL when the engine cannot be built; df_last_error() then says why. */
DFState* df_create(const char* path, float atten_lim, const char* log_level);

/* Why the most recent df_create on the calling thread returned NULL ("" if it did not fail).
 * The text stays valid until the next df_create on the same thread. */
const char* df_last_error(void);

/* Samples per channel that df_process_frame reads and writes (the model's hop size). */
size_t df_get_frame_length(DFState* st);

/* Enhances one frame: reads df_get_frame_length() samples from `input`, writes as many to
 * `output` (distinct buffers) and returns the frame's local SNR estimate in dB.
 * Allocates nothing. */
float df_process_frame(DFState* st, float* input, float* output);

/* Destroys the engine; `st` must come from df_create (NULL is ignored). */
void df_free(DFState* st);

#ifdef __cplusplus
}
#endif

#endif
