#pragma once
// IEEE 754 binary16 storage for weights: conversions without any special instruction, for
// packing and for the portable kernels.
#include <cstdint>

namespace korvel::onnx {

// Round to nearest, ties to even; beyond the largest half the result is infinity, NaN stays NaN.
uint16_t half_from_float(float f);
float float_from_half(uint16_t h);
// The value a float takes once stored as a half and read back is finite.
bool fits_half(float f);

}  // namespace korvel::onnx
