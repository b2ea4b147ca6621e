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

RnnDims check_rnn(const Node& n, const std::vector<KInput>& ins, int64_t gates, const std::vector<std::string>& acts) {
    const Shape& x = ins.at(0).shape;
    if (x.size() != 3) n.fail("input must be [seq, batch, features]");
    if (n.attr_int("layout", 0) != 0) n.fail("batch-first layout is not supported");
    const std::string dir = n.attr_string("direction", "forward");
    if (dir != "forward") n.fail("direction '" + dir + "' is not supported");
    if (n.has_attr("clip")) n.fail("cell clipping is not supported");
    const auto* a = n.attr("activations");
    if (a) {
        if (static_cast<size_t>(a->strings_size()) != acts.size()) n.fail("activations are not supported");
        for (size_t i = 0; i < acts.size(); ++i)
            if (a->strings(static_cast<int>(i)) != acts[i])
                n.fail("activation '" + a->strings(static_cast<int>(i)) + "' is not supported");
    }
    if (ins.size() > 4 && ins[4].present) n.fail("sequence_lens is not supported");
    const Tensor& w = need_const(n, ins, 1, "W");
    const int64_t hidden = n.attr_int("hidden_size", w.shape.size() == 3 ? w.shape[1] / gates : 0);
    if (w.shape != Shape{1, gates * hidden, x[2]}) n.fail("W has shape " + shape_text(w.shape));
    const Tensor& r = need_const(n, ins, 2, "R");
    if (r.shape != Shape{1, gates * hidden, hidden}) n.fail("R has shape " + shape_text(r.shape));
    if (ins.size() > 3 && ins[3].present && need_const(n, ins, 3, "B").shape != Shape{1, 2 * gates * hidden})
        n.fail("B has the wrong shape");
    if (ins.size() > 5 && ins[5].present && ins[5].shape != Shape{1, x[1], hidden})
        n.fail("initial_h has the wrong shape");
    return {x[0], x[1], x[2], hidden};
}

}  // namespace

void build_gru(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const WeightPrecision storage = ctx.precision;
    const RnnDims d = check_rnn(n, ins, 3, {"Sigmoid", "Tanh"});
    const int64_t hidden = d.hidden, batch = d.batch, gate_width = 3 * hidden;
    const bool lbr = n.attr_int("linear_before_reset", 0) != 0;
    const float* w_src = need_const(n, ins, 1, "W").data.data();
    const float* r_src = need_const(n, ins, 2, "R").data.data();
    // W and R are [gates*H, in]: packed transposed so that x * W^T is one product over all gates.
    // Without linear_before_reset the candidate's recurrent part waits for r * h, so it is its own matrix.
    PackedMatrix wt(w_src, d.in, gate_width, d.in, true, storage, ctx.weights);
    PackedMatrix rt(r_src, hidden, lbr ? gate_width : 2 * hidden, hidden, true, storage, ctx.weights);
    PackedMatrix rc =
        lbr ? PackedMatrix()
            : PackedMatrix(r_src + 2 * hidden * hidden, hidden, hidden, hidden, true, storage, ctx.weights);
    std::vector<float> bias(2 * gate_width, 0.f);
    if (ins.size() > 3 && ins[3].present) bias = ins[3].value->data;
    const bool has_h0 = ins.size() > 5 && ins[5].present;
    k.out_shapes = {{d.seq, 1, batch, hidden}, {1, batch, hidden}};
    k.out_types = {DType::floating, DType::floating};
    k.weight_bytes = wt.bytes() + rt.bytes() + rc.bytes() + sizeof(float) * bias.size();
    k.scratch_floats = static_cast<size_t>(d.seq * batch * gate_width + batch * gate_width + batch * hidden);
    const Activations act = activations();
    k.fn = [d, hidden, batch, gate_width, lbr, has_h0, act, wt = std::move(wt), rt = std::move(rt), rc = std::move(rc),
            bias = std::move(bias)](const float* const* in, float* const* o, float* s) {
        float* xg = s;                               // [seq*B, 3H] input contributions, input bias included
        float* hg = s + d.seq * batch * gate_width;  // [B, 3H] recurrent contributions, recurrent bias included
        float* h = hg + batch * gate_width;          // [B, H]
        if (has_h0)
            std::memcpy(h, in[5], sizeof(float) * batch * hidden);
        else
            std::fill(h, h + batch * hidden, 0.f);
        wt.multiply(in[0], d.seq * batch, d.in, bias.data(), xg, gate_width);
        const float* rb = bias.data() + gate_width;
        for (int64_t t = 0; t < d.seq; ++t) {
            rt.multiply(h, batch, hidden, rb, hg, gate_width);
            for (int64_t b = 0; b < batch; ++b) {
                const float* xr = xg + (t * batch + b) * gate_width;
                float* hr = hg + b * gate_width;  // gate pre-activations are summed and activated in place
                float* hb = h + b * hidden;
                float* z = hr;
                float* r = hr + hidden;
                float* c = hr + 2 * hidden;
                if (lbr) {
                    for (int64_t j = 0; j < 2 * hidden; ++j) hr[j] += xr[j];
                    act.sigmoid(hr, hr, 2 * hidden);
                    for (int64_t j = 0; j < hidden; ++j) c[j] = xr[2 * hidden + j] + r[j] * c[j];
                } else {
                    // The candidate needs (r * h) R_h, so reset gates come first for the whole row.
                    for (int64_t j = 0; j < hidden; ++j) r[j] += xr[hidden + j];
                    act.sigmoid(r, r, hidden);
                    float* rh = o[0] + (t * batch + b) * hidden;  // output row doubles as scratch for r * h
                    for (int64_t j = 0; j < hidden; ++j) rh[j] = r[j] * hb[j];
                    rc.multiply(rh, 1, hidden, rb + 2 * hidden, c, hidden);
                    for (int64_t j = 0; j < hidden; ++j) c[j] += xr[2 * hidden + j];
                    for (int64_t j = 0; j < hidden; ++j) z[j] += xr[j];
                    act.sigmoid(z, z, hidden);
                }
                act.tanh(c, c, hidden);
                for (int64_t j = 0; j < hidden; ++j) hb[j] = (1.f - z[j]) * c[j] + z[j] * hb[j];
                std::memcpy(o[0] + (t * batch + b) * hidden, hb, sizeof(float) * hidden);
            }
        }
        if (o[1]) std::memcpy(o[1], h, sizeof(float) * batch * hidden);
    };
}

void build_lstm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const WeightPrecision storage = ctx.precision;
    const RnnDims d = check_rnn(n, ins, 4, {"Sigmoid", "Tanh", "Tanh"});
    if (n.attr_int("input_forget", 0)) n.fail("input_forget is not supported");
    const int64_t hidden = d.hidden, batch = d.batch, gate_width = 4 * hidden;
    PackedMatrix wt(need_const(n, ins, 1, "W").data.data(), d.in, gate_width, d.in, true, storage, ctx.weights);
    PackedMatrix rt(need_const(n, ins, 2, "R").data.data(), hidden, gate_width, hidden, true, storage, ctx.weights);
    std::vector<float> bias(2 * gate_width, 0.f);
    if (ins.size() > 3 && ins[3].present) bias = ins[3].value->data;
    std::vector<float> peep(3 * hidden, 0.f);
    if (ins.size() > 7 && ins[7].present) peep = need_const(n, ins, 7, "P").data;
    if (static_cast<int64_t>(peep.size()) != 3 * hidden) n.fail("P has the wrong shape");
    const bool has_h0 = ins.size() > 5 && ins[5].present, has_c0 = ins.size() > 6 && ins[6].present;
    if (has_c0 && ins[6].shape != Shape{1, batch, hidden}) n.fail("initial_c has the wrong shape");
    k.out_shapes = {{d.seq, 1, batch, hidden}, {1, batch, hidden}, {1, batch, hidden}};
    k.out_types = {DType::floating, DType::floating, DType::floating};
    k.weight_bytes = wt.bytes() + rt.bytes() + sizeof(float) * (bias.size() + peep.size());
    k.scratch_floats = static_cast<size_t>(d.seq * batch * gate_width + batch * gate_width + 2 * batch * hidden);
    const Activations act = activations();
    k.fn = [d, hidden, batch, gate_width, has_h0, has_c0, act, wt = std::move(wt), rt = std::move(rt),
            bias = std::move(bias), peep = std::move(peep)](const float* const* in, float* const* o, float* s) {
        float* xg = s;
        float* hg = s + d.seq * batch * gate_width;
        float* h = hg + batch * gate_width;
        float* c = h + batch * hidden;
        if (has_h0)
            std::memcpy(h, in[5], sizeof(float) * batch * hidden);
        else
            std::fill(h, h + batch * hidden, 0.f);
        if (has_c0)
            std::memcpy(c, in[6], sizeof(float) * batch * hidden);
        else
            std::fill(c, c + batch * hidden, 0.f);
        wt.multiply(in[0], d.seq * batch, d.in, bias.data(), xg, gate_width);
        const float* rb = bias.data() + gate_width;
        const float *pi = peep.data(), *po = peep.data() + hidden, *pf = peep.data() + 2 * hidden;
        for (int64_t t = 0; t < d.seq; ++t) {
            rt.multiply(h, batch, hidden, rb, hg, gate_width);
            for (int64_t b = 0; b < batch; ++b) {
                const float* xr = xg + (t * batch + b) * gate_width;
                float* hr = hg + b * gate_width;  // gates i, o, f, c: summed and activated in place
                float* hb = h + b * hidden;
                float* cb = c + b * hidden;
                float *ig = hr, *og = hr + hidden, *fg = hr + 2 * hidden, *cc = hr + 3 * hidden;
                for (int64_t j = 0; j < gate_width; ++j) hr[j] += xr[j];
                for (int64_t j = 0; j < hidden; ++j) {
                    ig[j] += pi[j] * cb[j];
                    fg[j] += pf[j] * cb[j];
                }
                act.sigmoid(ig, ig, hidden);
                act.sigmoid(fg, fg, hidden);
                act.tanh(cc, cc, hidden);
                for (int64_t j = 0; j < hidden; ++j) {
                    cb[j] = fg[j] * cb[j] + ig[j] * cc[j];
                    og[j] += po[j] * cb[j];
                }
                act.sigmoid(og, og, hidden);
                act.tanh(cb, hb, hidden);
                for (int64_t j = 0; j < hidden; ++j) hb[j] *= og[j];
                std::memcpy(o[0] + (t * batch + b) * hidden, hb, sizeof(float) * hidden);
            }
        }
        if (o[1]) std::memcpy(o[1], h, sizeof(float) * batch * hidden);
        if (o[2]) std::memcpy(o[2], c, sizeof(float) * batch * hidden);
    };
}

}  // namespace korvel::onnx
