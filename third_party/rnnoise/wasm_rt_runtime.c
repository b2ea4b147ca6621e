/* wabt's wasm2c runtime, built with our trap handler: a trap stops the process
 * with a message instead of longjmp-ing to a jump buffer nobody set. */
#include "wasm-rt.h"

void wexlo_rnnoise_trap(wasm_rt_trap_t code);
#define WASM_RT_TRAP_HANDLER wexlo_rnnoise_trap

#include "wasm-rt-impl.c"
