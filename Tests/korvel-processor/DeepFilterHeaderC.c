/* The C interface must stay usable from plain C: this file is compiled as C. */
#include "korvel/deep_filter.h"

#include <stddef.h>

float korvel_c_roundtrip(const char* path, float* in, float* out) {
    DFState* st = df_create(path, 100.0f, NULL);
    float lsnr;
    if (st == NULL) return df_last_error()[0] != '\0' ? -1.0f : -2.0f;
    lsnr = df_get_frame_length(st) > 0 ? df_process_frame(st, in, out) : 0.0f;
    df_free(st);
    return lsnr;
}
