/* The four RNNoise calls Wexlo uses, with upstream RNNoise's signatures.
 * With a system RNNoise this header is not used; its own rnnoise.h is. */
#ifndef WEXLO_RNNOISE_H
#define WEXLO_RNNOISE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DenoiseState DenoiseState;
typedef struct RNNModel RNNModel;

int rnnoise_get_frame_size(void);
DenoiseState *rnnoise_create(RNNModel *model);
void rnnoise_destroy(DenoiseState *st);
float rnnoise_process_frame(DenoiseState *st, float *out, const float *in);

#ifdef __cplusplus
}
#endif

#endif
