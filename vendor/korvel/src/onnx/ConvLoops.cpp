#include "onnx/ConvLoops.h"

#include <algorithm>

#include "onnx/ConvLoopsBody.h"
#include "onnx/Simd.h"

namespace korvel::onnx {

std::vector<ConvTap> conv_taps(const ConvGeom& g) {
    std::vector<ConvTap> taps;
    for (int64_t kx = 0; kx < g.kw; ++kx) {
        const int64_t off = kx * g.dw - g.pw;
        const int64_t lo = off >= 0 ? 0 : std::min(g.ow, (-off + g.sw - 1) / g.sw);
        const int64_t hi = std::max(lo, g.iw - off <= 0 ? 0 : std::min(g.ow, (g.iw - off + g.sw - 1) / g.sw));
        taps.push_back({kx, off, lo, hi});
    }
    return taps;
}

std::vector<ConvTap> conv_transpose_taps(const ConvGeom& g) {
    std::vector<ConvTap> taps;
    for (int64_t kx = 0; kx < g.kw; ++kx) {
        const int64_t off = kx * g.dw - g.pw;
        const int64_t lo = off >= 0 ? 0 : std::min(g.iw, (-off + g.sw - 1) / g.sw);
        const int64_t hi = std::max(lo, g.ow - off <= 0 ? 0 : std::min(g.iw, (g.ow - off + g.sw - 1) / g.sw));
        taps.push_back({kx, off, lo, hi});
    }
    return taps;
}

void gather_columns(const ConvGeom& g, const std::vector<ConvTap>& taps, int64_t cin_g, const float* x, float* c) {
    for (int64_t ci = 0; ci < cin_g; ++ci)
        for (int64_t ky = 0; ky < g.kh; ++ky)
            for (const ConvTap& t : taps)
                for (int64_t oy = 0; oy < g.oh; ++oy, c += g.ow) {
                    const int64_t iy = oy * g.sh - g.ph + ky * g.dh;
                    if (iy < 0 || iy >= g.ih) {
                        std::fill(c, c + g.ow, 0.f);
                        continue;
                    }
                    const float* row = x + (ci * g.ih + iy) * g.iw + t.off;
                    std::fill(c, c + t.lo, 0.f);
                    if (g.sw == 1)
                        std::copy(row + t.lo, row + t.hi, c + t.lo);
                    else
                        for (int64_t ox = t.lo; ox < t.hi; ++ox) c[ox] = row[ox * g.sw];
                    std::fill(c + t.hi, c + g.ow, 0.f);
                }
}

ConvLoops portable_conv_loops() { return {conv_body, conv_transpose_body}; }

ConvLoops conv_loops() {
    if (avx2_allowed()) {
        const ConvLoops simd = avx2_conv_loops();
        if (simd.conv && simd.conv_transpose) return simd;
    }
    return portable_conv_loops();
}

}  // namespace korvel::onnx
