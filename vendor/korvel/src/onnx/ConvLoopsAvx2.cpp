// Built with -mavx2 -mfma (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/ConvLoops.h"

#if defined(__AVX2__) && defined(__FMA__)
#include "onnx/ConvLoopsBody.h"

namespace korvel::onnx {
ConvLoops avx2ConvLoops() { return {convBody, convTransposeBody}; }
}  // namespace korvel::onnx

#else

namespace korvel::onnx {
ConvLoops avx2ConvLoops() { return {nullptr, nullptr}; }
}  // namespace korvel::onnx

#endif
