#include "onnx/Simd.h"

#include <cstdlib>
#include <cstring>

namespace korvel::onnx {
namespace {

bool flag_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace

bool avx2_allowed() {
#if defined(__x86_64__) || defined(__i386__)
    if (flag_set("KORVEL_ONNX_PORTABLE")) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool avx512_allowed() {
#if defined(__x86_64__) || defined(__i386__)
    return avx2_allowed() && !flag_set("KORVEL_ONNX_NO_AVX512") && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

bool f16c_allowed() {
#if defined(__x86_64__) || defined(__i386__)
    return avx2_allowed() && __builtin_cpu_supports("f16c");
#else
    return false;
#endif
}

}  // namespace korvel::onnx
