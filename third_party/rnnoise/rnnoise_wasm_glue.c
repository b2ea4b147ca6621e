/* Runs upstream RNNoise, compiled to WebAssembly and translated to C by wasm2c,
 * behind the plain RNNoise calls. Every denoiser owns its own module instance
 * (its own linear memory and stack), so denoisers on different threads share
 * nothing. The module's frame buffer is allocated once inside that memory;
 * rnnoise_process_frame only copies 480 floats in and out. */
#include "rnnoise.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "rnnoise_wasm.h"

struct Z_env_instance_t {
  wasm_rt_memory_t* memory;
};

struct DenoiseState {
  Z_rnnoise_instance_t module;
  struct Z_env_instance_t env;
  uint32_t state;      /* the module's DenoiseState */
  uint32_t frame;      /* the module's frame buffer, frame_bytes long */
  uint32_t frame_bytes;
};

static pthread_once_t runtime_once = PTHREAD_ONCE_INIT;

static void init_runtime(void) {
  wasm_rt_init();
  Z_rnnoise_init_module();
}

/* A trap means RNNoise itself misbehaved (out-of-bounds access, unreachable):
 * nothing sane can continue inside that instance. */
void wexlo_rnnoise_trap(wasm_rt_trap_t code) {
  fprintf(stderr, "Fatal error: RNNoise trapped: %s\n", wasm_rt_strerror(code));
  fflush(stderr);
  abort();
}

static int in_bounds(const wasm_rt_memory_t* memory, uint32_t addr, uint32_t len) {
  return (uint64_t)addr + len <= memory->size;
}

/* --- imports of the module ("env") --- */

u32 Z_envZ_emscripten_memcpy_big(struct Z_env_instance_t* env, u32 dest, u32 src, u32 num) {
  wasm_rt_memory_t* memory = env->memory;
  if (!in_bounds(memory, dest, num) || !in_bounds(memory, src, num)) {
    wexlo_rnnoise_trap(WASM_RT_TRAP_OOB);
  }
  memmove(memory->data + dest, memory->data + src, num);
  return dest;
}

/* Emscripten's sbrk asks for the whole heap to become `requested` bytes;
 * answer 1 when the memory is (now) that large, 0 when it cannot grow. */
u32 Z_envZ_emscripten_resize_heap(struct Z_env_instance_t* env, u32 requested) {
  wasm_rt_memory_t* memory = env->memory;
  uint64_t page = 65536;
  uint64_t wanted_pages = ((uint64_t)requested + page - 1) / page;
  if (wanted_pages <= memory->pages) return 1;
  if (wanted_pages > memory->max_pages) return 0;
  return wasm_rt_grow_memory(memory, (uint32_t)(wanted_pages - memory->pages)) != UINT32_MAX;
}

static const char* module_string(const wasm_rt_memory_t* memory, uint32_t addr) {
  if (addr == 0 || addr >= memory->size) return "?";
  if (!memchr(memory->data + addr, 0, memory->size - addr)) return "?";
  return (const char*)(memory->data + addr);
}

void Z_envZ___assert_fail(struct Z_env_instance_t* env, u32 condition, u32 file, u32 line, u32 function) {
  fprintf(stderr, "Fatal error: RNNoise assertion failed: %s (%s:%u, %s)\n",
          module_string(env->memory, condition), module_string(env->memory, file), line,
          module_string(env->memory, function));
  fflush(stderr);
  abort();
}

/* --- the four calls --- */

/* The runtime reserves 8 GiB of address space for each instance's memory and
 * makes its 16 MiB initial memory writable, aborting the process when either
 * fails (an address-space limit, strict overcommit). Try the same first, so a
 * denoiser that cannot be made is reported instead of ending the process. */
#define RESERVED_BYTES 0x200000000ul
#define INITIAL_MEMORY_BYTES (256ul * 65536ul) /* the pinned module asks for 256 pages */

static int instance_memory_available(void) {
  void* probe = mmap(NULL, RESERVED_BYTES, PROT_NONE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (probe == MAP_FAILED) return 0;
  int ok = mprotect(probe, INITIAL_MEMORY_BYTES, PROT_READ | PROT_WRITE) == 0;
  munmap(probe, RESERVED_BYTES);
  return ok;
}

/* 0 when the instance's memory cannot be had. */
static int instantiate(DenoiseState* st) {
  pthread_once(&runtime_once, init_runtime);
  if (!instance_memory_available()) return 0;
  Z_rnnoise_instantiate(&st->module, &st->env);
  st->env.memory = Z_rnnoiseZ_memory(&st->module);
  Z_rnnoiseZ_emscripten_stack_init(&st->module);
  Z_rnnoiseZ___wasm_call_ctors(&st->module);
  return 1;
}

/* 0 when no instance can be made to ask. */
int rnnoise_get_frame_size(void) {
  DenoiseState* probe = calloc(1, sizeof *probe);
  if (!probe) return 0;
  if (!instantiate(probe)) {
    free(probe);
    return 0;
  }
  int n = (int)Z_rnnoiseZ_rnnoise_get_frame_size(&probe->module);
  Z_rnnoise_free(&probe->module);
  free(probe);
  return n;
}

DenoiseState* rnnoise_create(RNNModel* model) {
  /* Only the built-in model: a native RNNModel cannot live in the module's memory. */
  if (model) return NULL;
  DenoiseState* st = calloc(1, sizeof *st);
  if (!st) return NULL;
  if (!instantiate(st)) {
    free(st);
    return NULL;
  }
  uint32_t samples = Z_rnnoiseZ_rnnoise_get_frame_size(&st->module);
  st->frame_bytes = samples * (uint32_t)sizeof(float);
  st->state = Z_rnnoiseZ_rnnoise_create(&st->module, 0);
  st->frame = samples > 0 ? Z_rnnoiseZ_malloc(&st->module, st->frame_bytes) : 0;
  if (st->state == 0 || st->frame == 0 || !in_bounds(st->env.memory, st->frame, st->frame_bytes)) {
    Z_rnnoise_free(&st->module);
    free(st);
    return NULL;
  }
  memset(st->env.memory->data + st->frame, 0, st->frame_bytes);
  return st;
}

void rnnoise_destroy(DenoiseState* st) {
  if (!st) return;
  Z_rnnoiseZ_free(&st->module, st->frame);
  Z_rnnoiseZ_rnnoise_destroy(&st->module, st->state);
  Z_rnnoise_free(&st->module);
  free(st);
}

float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
  /* The module is little-endian like every target we build for: plain copies. */
  memcpy(st->env.memory->data + st->frame, in, st->frame_bytes);
  float vad = Z_rnnoiseZ_rnnoise_process_frame(&st->module, st->state, st->frame, st->frame);
  memcpy(out, st->env.memory->data + st->frame, st->frame_bytes);
  return vad;
}
