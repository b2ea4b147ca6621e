#pragma once
// The loops of onnx/ConvLoops.h, included by the portable and the AVX2 translation unit; each gets
// its own copy (internal linkage), vectorised for its instruction set.
#include <algorithm>

#include "onnx/ConvLoops.h"

namespace korvel::onnx {
namespace {

void conv_body(const ConvGeom& g, const std::vector<ConvTap>& taps, const float* w, const float* b, const float* x,
               float* y) {
    const int64_t cin_g = g.cin / g.groups, cout_g = g.cout / g.groups, pix = g.oh * g.ow;
    for (int64_t bn = 0; bn < g.n; ++bn)
        for (int64_t co = 0; co < g.cout; ++co) {
            const int64_t gr = co / cout_g;
            float* dst = y + (bn * g.cout + co) * pix;
            std::fill(dst, dst + pix, b[co]);
            for (int64_t ci = 0; ci < cin_g; ++ci) {
                const float* src = x + (bn * g.cin + gr * cin_g + ci) * g.ih * g.iw;
                const float* wk = w + (co * cin_g + ci) * g.kh * g.kw;
                for (int64_t oy = 0; oy < g.oh; ++oy) {
                    float* d = dst + oy * g.ow;
                    for (int64_t ky = 0; ky < g.kh; ++ky) {
                        const int64_t iy = oy * g.sh - g.ph + ky * g.dh;
                        if (iy < 0 || iy >= g.ih) continue;
                        const float* row = src + iy * g.iw;
                        for (const ConvTap& t : taps) {
                            const float wv = wk[ky * g.kw + t.kx];
                            const float* r = row + t.off;
                            if (g.sw == 1)
                                for (int64_t ox = t.lo; ox < t.hi; ++ox) d[ox] += wv * r[ox];
                            else if (g.sw == 2)
                                for (int64_t ox = t.lo; ox < t.hi; ++ox) d[ox] += wv * r[2 * ox];
                            else
                                for (int64_t ox = t.lo; ox < t.hi; ++ox) d[ox] += wv * r[ox * g.sw];
                        }
                    }
                }
            }
        }
}

void conv_transpose_body(const ConvGeom& g, const std::vector<ConvTap>& taps, const float* w, const float* b,
                         const float* x, float* y) {
    const int64_t cin_g = g.cin / g.groups, cout_g = g.cout / g.groups, opix = g.oh * g.ow;
    for (int64_t bn = 0; bn < g.n; ++bn) {
        float* out = y + bn * g.cout * opix;
        for (int64_t co = 0; co < g.cout; ++co) std::fill(out + co * opix, out + (co + 1) * opix, b[co]);
        for (int64_t gr = 0; gr < g.groups; ++gr)
            for (int64_t ci = 0; ci < cin_g; ++ci) {
                const int64_t c_in = gr * cin_g + ci;
                const float* src = x + (bn * g.cin + c_in) * g.ih * g.iw;
                for (int64_t co = 0; co < cout_g; ++co) {
                    const float* wk = w + (c_in * cout_g + co) * g.kh * g.kw;
                    float* d = out + (gr * cout_g + co) * opix;
                    for (int64_t iy = 0; iy < g.ih; ++iy)
                        for (int64_t ky = 0; ky < g.kh; ++ky) {
                            const int64_t oy = iy * g.sh - g.ph + ky * g.dh;
                            if (oy < 0 || oy >= g.oh) continue;
                            const float* row = src + iy * g.iw;
                            float* drow = d + oy * g.ow;
                            for (const ConvTap& t : taps) {
                                const float wv = wk[ky * g.kw + t.kx];
                                float* dd = drow + t.off;
                                if (g.sw == 1)
                                    for (int64_t ix = t.lo; ix < t.hi; ++ix) dd[ix] += wv * row[ix];
                                else
                                    for (int64_t ix = t.lo; ix < t.hi; ++ix) dd[ix * g.sw] += wv * row[ix];
                            }
                        }
                }
            }
    }
}

}  // namespace
}  // namespace korvel::onnx
