#include "onnx/ConvLoops.h"

#include "onnx/ConvLoopsBody.h"
#include "onnx/Simd.h"

namespace korvel::onnx {

std::vector<ConvTap> convTaps(const ConvGeom& g) {
  std::vector<ConvTap> taps;
  for (int64_t kx = 0; kx < g.kw; ++kx) {
    const int64_t off = kx * g.dw - g.pw;
    const int64_t lo = off >= 0 ? 0 : std::min(g.ow, (-off + g.sw - 1) / g.sw);
    const int64_t hi = std::max(lo, g.iw - off <= 0 ? 0 : std::min(g.ow, (g.iw - off + g.sw - 1) / g.sw));
    if (hi > lo) taps.push_back({kx, off, lo, hi});
  }
  return taps;
}

std::vector<ConvTap> convTransposeTaps(const ConvGeom& g) {
  std::vector<ConvTap> taps;
  for (int64_t kx = 0; kx < g.kw; ++kx) {
    const int64_t off = kx * g.dw - g.pw;
    const int64_t lo = off >= 0 ? 0 : std::min(g.iw, (-off + g.sw - 1) / g.sw);
    const int64_t hi = std::max(lo, g.ow - off <= 0 ? 0 : std::min(g.iw, (g.ow - off + g.sw - 1) / g.sw));
    if (hi > lo) taps.push_back({kx, off, lo, hi});
  }
  return taps;
}

ConvLoops portableConvLoops() { return {convBody, convTransposeBody}; }

ConvLoops convLoops() {
  if (avx2Allowed()) {
    const ConvLoops simd = avx2ConvLoops();
    if (simd.conv && simd.convTranspose) return simd;
  }
  return portableConvLoops();
}

}  // namespace korvel::onnx
