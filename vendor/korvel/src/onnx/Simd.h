#pragma once
// Which instruction sets the kernels built now may use. Decided when each kernel is built, so the
// environment at model creation picks the code for that model: KORVEL_ONNX_PORTABLE=1 forces the
// portable code, KORVEL_ONNX_NO_AVX512=1 stops at AVX2 (for comparing the paths, and a way out
// should a SIMD kernel ever misbehave on some machine).

// Full unrolling of the short loops over a kernel's accumulators lets the compiler keep them in
// registers; a loop it leaves rolled turns them into memory traffic on every step.
#define KORVEL_UNROLL _Pragma("GCC unroll 32")

namespace korvel::onnx {

// The CPU has AVX2 and FMA and KORVEL_ONNX_PORTABLE is unset, empty or "0".
bool avx2_allowed();
// avx2Allowed(), the CPU has AVX-512F and KORVEL_ONNX_NO_AVX512 is unset, empty or "0".
bool avx512_allowed();
// avx2Allowed() and the CPU has F16C (half to float conversions).
bool f16c_allowed();

}  // namespace korvel::onnx
