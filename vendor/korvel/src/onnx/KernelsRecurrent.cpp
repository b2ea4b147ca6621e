// GRU and LSTM (forward direction, default activations).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "onnx/Activations.h"
#include "onnx/Kernel.h"
#include "onnx/OpTable.h"
#include "onnx/PackedMatrix.h"

namespace korvel::onnx {
namespace {

struct RnnDims {
    int64_t seq, batch, in, hidden;
};

RnnDims checkRnn(const Node& n, const std::vector<KInput>& ins, int64_t gates, const std::vector<std::string>& acts) {
    const Shape& x = ins.at(0).shape;
    if (x.size() != 3) n.fail("input must be [seq, batch, features]");
    if (n.attrInt("layout", 0) != 0) n.fail("batch-first layout is not supported");
    const std::string dir = n.attrString("direction", "forward");
    if (dir != "forward") n.fail("direction '" + dir + "' is not supported");
    if (n.hasAttr("clip")) n.fail("cell clipping is not supported");
    const auto* a = n.attr("activations");
    if (a) {
        if (static_cast<size_t>(a->strings_size()) != acts.size()) n.fail("activations are not supported");
        for (size_t i = 0; i < acts.size(); ++i)
            if (a->strings(static_cast<int>(i)) != acts[i])
                n.fail("activation '" + a->strings(static_cast<int>(i)) + "' is not supported");
    }
    if (ins.size() > 4 && ins[4].present) n.fail("sequence_lens is not supported");
    const Tensor& w = needConst(n, ins, 1, "W");
    const int64_t hidden = n.attrInt("hidden_size", w.shape.size() == 3 ? w.shape[1] / gates : 0);
    if (w.shape != Shape{1, gates * hidden, x[2]}) n.fail("W has shape " + shapeText(w.shape));
    const Tensor& r = needConst(n, ins, 2, "R");
    if (r.shape != Shape{1, gates * hidden, hidden}) n.fail("R has shape " + shapeText(r.shape));
    if (ins.size() > 3 && ins[3].present && needConst(n, ins, 3, "B").shape != Shape{1, 2 * gates * hidden})
        n.fail("B has the wrong shape");
    if (ins.size() > 5 && ins[5].present && ins[5].shape != Shape{1, x[1], hidden})
        n.fail("initial_h has the wrong shape");
    return {x[0], x[1], x[2], hidden};
}

}  // namespace

void buildGru(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const WeightPrecision storage = ctx.precision;
    const RnnDims d = checkRnn(n, ins, 3, {"Sigmoid", "Tanh"});
    const int64_t H = d.hidden, B = d.batch, G = 3 * H;
    const bool lbr = n.attrInt("linear_before_reset", 0) != 0;
    const float* wSrc = needConst(n, ins, 1, "W").data.data();
    const float* rSrc = needConst(n, ins, 2, "R").data.data();
    // W and R are [gates*H, in]: packed transposed so that x * W^T is one product over all gates.
    // Without linear_before_reset the candidate's recurrent part waits for r * h, so it is its own matrix.
    PackedMatrix wt(wSrc, d.in, G, d.in, true, storage, ctx.weights);
    PackedMatrix rt(rSrc, H, lbr ? G : 2 * H, H, true, storage, ctx.weights);
    PackedMatrix rc = lbr ? PackedMatrix() : PackedMatrix(rSrc + 2 * H * H, H, H, H, true, storage, ctx.weights);
    std::vector<float> bias(2 * G, 0.f);
    if (ins.size() > 3 && ins[3].present) bias = ins[3].value->data;
    const bool hasH0 = ins.size() > 5 && ins[5].present;
    k.outShapes = {{d.seq, 1, B, H}, {1, B, H}};
    k.outTypes = {DType::Float, DType::Float};
    k.weightBytes = wt.bytes() + rt.bytes() + rc.bytes() + sizeof(float) * bias.size();
    k.scratchFloats = static_cast<size_t>(d.seq * B * G + B * G + B * H);
    const Activations act = activations();
    k.fn = [d, H, B, G, lbr, hasH0, act, wt = std::move(wt), rt = std::move(rt), rc = std::move(rc),
            bias = std::move(bias)](const float* const* in, float* const* o, float* s) {
        float* xg = s;                  // [seq*B, 3H] input contributions, input bias included
        float* hg = s + d.seq * B * G;  // [B, 3H] recurrent contributions, recurrent bias included
        float* h = hg + B * G;          // [B, H]
        if (hasH0)
            std::memcpy(h, in[5], sizeof(float) * B * H);
        else
            std::fill(h, h + B * H, 0.f);
        wt.multiply(in[0], d.seq * B, d.in, bias.data(), xg, G);
        const float* rb = bias.data() + G;
        for (int64_t t = 0; t < d.seq; ++t) {
            rt.multiply(h, B, H, rb, hg, G);
            for (int64_t b = 0; b < B; ++b) {
                const float* xr = xg + (t * B + b) * G;
                float* hr = hg + b * G;  // gate pre-activations are summed and activated in place
                float* hb = h + b * H;
                float* z = hr;
                float* r = hr + H;
                float* c = hr + 2 * H;
                if (lbr) {
                    for (int64_t j = 0; j < 2 * H; ++j) hr[j] += xr[j];
                    act.sigmoid(hr, hr, 2 * H);
                    for (int64_t j = 0; j < H; ++j) c[j] = xr[2 * H + j] + r[j] * c[j];
                } else {
                    // The candidate needs (r * h) R_h, so reset gates come first for the whole row.
                    for (int64_t j = 0; j < H; ++j) r[j] += xr[H + j];
                    act.sigmoid(r, r, H);
                    float* rh = o[0] + (t * B + b) * H;  // output row doubles as scratch for r * h
                    for (int64_t j = 0; j < H; ++j) rh[j] = r[j] * hb[j];
                    rc.multiply(rh, 1, H, rb + 2 * H, c, H);
                    for (int64_t j = 0; j < H; ++j) c[j] += xr[2 * H + j];
                    for (int64_t j = 0; j < H; ++j) z[j] += xr[j];
                    act.sigmoid(z, z, H);
                }
                act.tanh(c, c, H);
                for (int64_t j = 0; j < H; ++j) hb[j] = (1.f - z[j]) * c[j] + z[j] * hb[j];
                std::memcpy(o[0] + (t * B + b) * H, hb, sizeof(float) * H);
            }
        }
        if (o[1]) std::memcpy(o[1], h, sizeof(float) * B * H);
    };
}

void buildLstm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const WeightPrecision storage = ctx.precision;
    const RnnDims d = checkRnn(n, ins, 4, {"Sigmoid", "Tanh", "Tanh"});
    if (n.attrInt("input_forget", 0)) n.fail("input_forget is not supported");
    const int64_t H = d.hidden, B = d.batch, G = 4 * H;
    PackedMatrix wt(needConst(n, ins, 1, "W").data.data(), d.in, G, d.in, true, storage, ctx.weights);
    PackedMatrix rt(needConst(n, ins, 2, "R").data.data(), H, G, H, true, storage, ctx.weights);
    std::vector<float> bias(2 * G, 0.f);
    if (ins.size() > 3 && ins[3].present) bias = ins[3].value->data;
    std::vector<float> peep(3 * H, 0.f);
    if (ins.size() > 7 && ins[7].present) peep = needConst(n, ins, 7, "P").data;
    if (static_cast<int64_t>(peep.size()) != 3 * H) n.fail("P has the wrong shape");
    const bool hasH0 = ins.size() > 5 && ins[5].present, hasC0 = ins.size() > 6 && ins[6].present;
    if (hasC0 && ins[6].shape != Shape{1, B, H}) n.fail("initial_c has the wrong shape");
    k.outShapes = {{d.seq, 1, B, H}, {1, B, H}, {1, B, H}};
    k.outTypes = {DType::Float, DType::Float, DType::Float};
    k.weightBytes = wt.bytes() + rt.bytes() + sizeof(float) * (bias.size() + peep.size());
    k.scratchFloats = static_cast<size_t>(d.seq * B * G + B * G + 2 * B * H);
    const Activations act = activations();
    k.fn = [d, H, B, G, hasH0, hasC0, act, wt = std::move(wt), rt = std::move(rt), bias = std::move(bias),
            peep = std::move(peep)](const float* const* in, float* const* o, float* s) {
        float* xg = s;
        float* hg = s + d.seq * B * G;
        float* h = hg + B * G;
        float* c = h + B * H;
        if (hasH0)
            std::memcpy(h, in[5], sizeof(float) * B * H);
        else
            std::fill(h, h + B * H, 0.f);
        if (hasC0)
            std::memcpy(c, in[6], sizeof(float) * B * H);
        else
            std::fill(c, c + B * H, 0.f);
        wt.multiply(in[0], d.seq * B, d.in, bias.data(), xg, G);
        const float* rb = bias.data() + G;
        const float *pi = peep.data(), *po = peep.data() + H, *pf = peep.data() + 2 * H;
        for (int64_t t = 0; t < d.seq; ++t) {
            rt.multiply(h, B, H, rb, hg, G);
            for (int64_t b = 0; b < B; ++b) {
                const float* xr = xg + (t * B + b) * G;
                float* hr = hg + b * G;  // gates i, o, f, c: summed and activated in place
                float* hb = h + b * H;
                float* cb = c + b * H;
                float *ig = hr, *og = hr + H, *fg = hr + 2 * H, *cc = hr + 3 * H;
                for (int64_t j = 0; j < G; ++j) hr[j] += xr[j];
                for (int64_t j = 0; j < H; ++j) {
                    ig[j] += pi[j] * cb[j];
                    fg[j] += pf[j] * cb[j];
                }
                act.sigmoid(ig, ig, H);
                act.sigmoid(fg, fg, H);
                act.tanh(cc, cc, H);
                for (int64_t j = 0; j < H; ++j) {
                    cb[j] = fg[j] * cb[j] + ig[j] * cc[j];
                    og[j] += po[j] * cb[j];
                }
                act.sigmoid(og, og, H);
                act.tanh(cb, hb, H);
                for (int64_t j = 0; j < H; ++j) hb[j] *= og[j];
                std::memcpy(o[0] + (t * B + b) * H, hb, sizeof(float) * H);
            }
        }
        if (o[1]) std::memcpy(o[1], h, sizeof(float) * B * H);
        if (o[2]) std::memcpy(o[2], c, sizeof(float) * B * H);
    };
}

}  // namespace korvel::onnx
