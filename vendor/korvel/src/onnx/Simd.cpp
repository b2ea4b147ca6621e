#include "onnx/Simd.h"

#include <cstdlib>
#include <cstring>

namespace korvel::onnx {

bool avx2Allowed() {
  const char* portable = std::getenv("KORVEL_ONNX_PORTABLE");
  if (portable && *portable && std::strcmp(portable, "0") != 0) return false;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace korvel::onnx
