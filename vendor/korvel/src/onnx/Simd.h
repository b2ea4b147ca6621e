#pragma once
// Which instruction set the kernels built now may use. Decided at build time of each kernel, so
// KORVEL_ONNX_PORTABLE=1 set while a model is created forces the portable code for that model
// (for comparing the two, and a way out should a SIMD kernel ever misbehave on some machine).

namespace korvel::onnx {

// True when the CPU has AVX2 and FMA, this build compiled the AVX2 kernels, and
// KORVEL_ONNX_PORTABLE is unset, empty or "0".
bool avx2Allowed();

}  // namespace korvel::onnx
