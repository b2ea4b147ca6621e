// Built with -mavx2 -mfma (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/ConvLoops.h"

#if defined(__AVX2__) && defined(__FMA__)
#include "onnx/ConvLoopsBody.h"

namespace korvel::onnx {
ConvLoops avx2_conv_loops() { return {conv_body, conv_transpose_body}; }
}  // namespace korvel::onnx

#else

namespace korvel::onnx {
ConvLoops avx2_conv_loops() { return {nullptr, nullptr}; }
}  // namespace korvel::onnx

#endif
