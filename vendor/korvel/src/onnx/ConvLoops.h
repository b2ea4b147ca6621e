#pragma once
// Convolutions that suit no product kernel, as loops over pixel rows: those with few output
// channels per group (depthwise layers above all) and transposed convolutions. The bounds of every
// tap are worked out when the kernel is built; the loops are compiled twice, portable and AVX2.
#include <cstdint>
#include <vector>

namespace korvel::onnx {

// Spatial geometry of a 1-D or 2-D convolution, 1-D as height 1.
struct ConvGeom {
    int64_t n, cin, cout, groups;
    int64_t ih, iw, kh, kw, oh, ow;
    int64_t sh, sw, dh, dw, ph, pw;  // strides, dilations, leading pads
};

// Kernel column kx of a convolution: output pixels ox in [lo, hi) read input ix = ox * sw + off;
// the others read padding. Of a transposed one: input pixels ix in [lo, hi) feed output
// ox = ix * sw + off.
struct ConvTap {
    int64_t kx, off, lo, hi;
};

// One tap per kernel column, in order (lo == hi where a column reads padding only).
std::vector<ConvTap> conv_taps(const ConvGeom& g);
std::vector<ConvTap> conv_transpose_taps(const ConvGeom& g);

// The columns a product kernel multiplies: for one group of cin_g input channels, a row per tap in
// the weights' order (channel, ky, kx), one value per output pixel, zero where a tap reads padding.
void gather_columns(const ConvGeom& g, const std::vector<ConvTap>& taps, int64_t cin_g, const float* x, float* columns);

// x is [n, cin, ih, iw], y is [n, cout, oh, ow]; weights as ONNX lays them out, bias per output channel.
using ConvLoopFn = void (*)(const ConvGeom& g, const std::vector<ConvTap>& taps, const float* w, const float* b,
                            const float* x, float* y);

struct ConvLoops {
    ConvLoopFn conv;
    ConvLoopFn conv_transpose;
};

// The loops for kernels built now: AVX2 where allowed (onnx/Simd.h), portable otherwise.
ConvLoops conv_loops();
ConvLoops portable_conv_loops();
// Null members where the build lacks the AVX2 code.
ConvLoops avx2_conv_loops();

}  // namespace korvel::onnx
