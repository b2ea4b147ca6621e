#pragma once

struct DenoiseState;
struct RNNModel;

namespace wexlo {

// The four RNNoise calls the adapter makes, as plain function pointers. `linked()` is the
// library this build links; tests hand in stand-ins to reach cases no real build has.
struct RNNoiseLibrary {
    int (*getFrameSize)();
    DenoiseState* (*create)(RNNModel* model);
    void (*destroy)(DenoiseState* state);
    float (*processFrame)(DenoiseState* state, float* out, const float* in);

    static RNNoiseLibrary linked();
};

}  // namespace wexlo
