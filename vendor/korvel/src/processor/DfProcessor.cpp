#include "korvel/DfProcessor.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "korvel/Fatal.h"
#include "korvel/Log.h"
#include "korvel/onnx/StreamingModel.h"

namespace korvel {
namespace {

constexpr const char* target = "korvel::processor";
using log::Level;
using onnx::Dim;

std::string format(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::string shape_text(const std::vector<Dim>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += shape[i].streaming ? std::string("S") : std::to_string(shape[i].value);
    }
    return s + "]";
}

std::vector<Dim> dims(std::initializer_list<Dim> d) { return d; }

int64_t as_dim(size_t v) { return static_cast<int64_t>(v); }

const ::onnx::ModelProto parse_model(const std::vector<std::uint8_t>& bytes, const char* name) {
    ::onnx::ModelProto model;
    if (bytes.empty()) throw DfProcessorError(std::string("model archive has no ") + name + ".onnx");
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        throw DfProcessorError(std::string(name) + ".onnx is not a valid ONNX model");
    }
    return model;
}

int64_t default_opset(const ::onnx::ModelProto& model) {
    for (const auto& op : model.opset_import()) {
        if (op.domain().empty() || op.domain() == "ai.onnx") return op.version();
    }
    return 1;
}

// Appends a reduction over axis 0 (kept with length 1) to `from`; returns the new output name.
// Opsets from 18 (ReduceMax) and 13 (ReduceSum) take the axes as an input, earlier ones as an attribute.
std::string append_reduce(::onnx::GraphProto& graph, int64_t opset, const std::string& op, int64_t axes_input_since,
                          const std::string& node_name, const std::string& from) {
    auto* node = graph.add_node();
    node->set_op_type(op);
    node->set_name(node_name);
    node->add_input(from);
    node->add_output(node_name);
    auto* keep = node->add_attribute();
    keep->set_name("keepdims");
    keep->set_type(::onnx::AttributeProto::INT);
    keep->set_i(1);
    if (opset >= axes_input_since) {
        auto* axes = graph.add_initializer();
        axes->set_name(node_name + "_axes");
        axes->set_data_type(::onnx::TensorProto::INT64);
        axes->add_dims(1);
        axes->add_int64_data(0);
        node->add_input(axes->name());
    } else {
        auto* axes = node->add_attribute();
        axes->set_name("axes");
        axes->set_type(::onnx::AttributeProto::INTS);
        axes->add_ints(0);
    }
    return node_name;
}

void make_sole_output(::onnx::GraphProto& graph, const std::string& name) {
    graph.clear_output();
    auto* out = graph.add_output();
    out->set_name(name);
    out->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::FLOAT);
}

onnx::ModelSpec spec_of(const std::vector<std::uint8_t>& bytes, std::vector<onnx::InputDecl> inputs,
                        std::vector<std::string> outputs) {
    onnx::ModelSpec spec;
    spec.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    spec.inputs = std::move(inputs);
    spec.outputs = std::move(outputs);
    return spec;
}

// Names the graph in a creation failure: "encoder: <reason> (node <name>, <op>)".
std::shared_ptr<const onnx::StreamingModel> build_graph(const onnx::ModelSpec& spec, const char* graph) {
    try {
        return onnx::StreamingModel::create(spec);
    } catch (const onnx::ModelError& e) {
        std::string text = std::string(graph) + ": " + e.reason();
        if (!e.node().empty()) text += " (node " + e.node() + ", " + e.op_type() + ")";
        throw DfProcessorError(text);
    }
}

void require(bool ok, const std::string& what) {
    if (!ok) throw DfProcessorError(what);
}

}  // namespace

std::span<Complex32> as_arrayview_mut_complex(std::span<float> values) noexcept {
    return {reinterpret_cast<Complex32*>(values.data()), values.size() / 2};
}

DfProcessor::~DfProcessor() = default;

std::unique_ptr<DfProcessor> DfProcessor::create(DfParams params, const DfRuntimeOptions& options) {
    std::unique_ptr<DfProcessor> p(new DfProcessor());
    p->options_ = options;
    p->channels_ = options.channels;
    require(p->channels_ >= 1, "at least one channel is needed");

    // Every key first: a missing section or key, or a value that does not parse, ends here.
    p->config_ = DfConfig::read(params.config);
    const DfConfig& c = p->config_;
    const auto ch = as_dim(p->channels_);
    const auto nb_erb = as_dim(c.nb_erb), nb_df = as_dim(c.nb_df), conv_ch = as_dim(c.conv_ch);
    const auto w = as_dim(c.emb_width());

    // Values the signal path cannot run with would stop the process further down.
    require(c.hop_size > 0 && c.fft_size > 0 && c.hop_size * 2 <= c.fft_size,
            "hop_size " + std::to_string(c.hop_size) + " must be positive and at most half of fft_size " +
                std::to_string(c.fft_size));
    require(c.nb_erb >= 1 && c.nb_erb * std::max<size_t>(c.min_nb_erb_freqs, 1) <= c.fft_size / 2 + 1,
            "nb_erb " + std::to_string(c.nb_erb) + " bands do not fit the spectrum");
    require(c.nb_df >= 1 && c.nb_df <= c.fft_size / 2 + 1, "nb_df " + std::to_string(c.nb_df) + " is out of range");
    require(c.df_order >= 1, "df_order must be at least 1");
    require(c.conv_ch >= 1, "conv_ch must be at least 1");

    // Encoder.
    KORVEL_LOG(Level::debug, target, "Start init encoder.");
    std::vector<onnx::InputDecl> enc_in{
        {"feat_erb", dims({Dim::fixed(ch), Dim::fixed(1), Dim::stream(), Dim::fixed(nb_erb)})},
        {"feat_spec", dims({Dim::fixed(ch), Dim::fixed(2), Dim::stream(), Dim::fixed(nb_df)})}};
    KORVEL_LOG(
        Level::debug, target,
        "Encoder input: \n feat_erb  " + shape_text(enc_in[0].shape) + "\n feat_spec " + shape_text(enc_in[1].shape));
    parse_model(params.enc, "enc");
    p->enc_ = build_graph(spec_of(params.enc, enc_in, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}), "encoder");
    KORVEL_LOG(Level::info, target, "Init encoder");

    // ERB decoder.
    KORVEL_LOG(Level::debug, target, "Start init ERB decoder.");
    std::vector<onnx::InputDecl> erb_in{
        {"emb", dims({Dim::fixed(ch), Dim::stream(), Dim::fixed(w)})},
        {"e3", dims({Dim::fixed(ch), Dim::fixed(conv_ch), Dim::stream(), Dim::fixed(nb_erb / 4)})},
        {"e2", dims({Dim::fixed(ch), Dim::fixed(conv_ch), Dim::stream(), Dim::fixed(nb_erb / 4)})},
        {"e1", dims({Dim::fixed(ch), Dim::fixed(conv_ch), Dim::stream(), Dim::fixed(nb_erb / 2)})},
        {"e0", dims({Dim::fixed(ch), Dim::fixed(conv_ch), Dim::stream(), Dim::fixed(nb_erb)})}};
    KORVEL_LOG(Level::debug, target,
               "ERB decoder input: \n emb " + shape_text(erb_in[0].shape) + "\n e3  " + shape_text(erb_in[1].shape) +
                   "\n e2  " + shape_text(erb_in[2].shape) + "\n e1  " + shape_text(erb_in[3].shape) + "\n e0  " +
                   shape_text(erb_in[4].shape));
    const ::onnx::ModelProto erb_model = parse_model(params.erb_dec, "erb_dec");
    require(erb_model.graph().output_size() >= 1, "erb_dec.onnx has no output");
    const std::string mask_name = erb_model.graph().output(0).name();
    const int64_t opset = default_opset(erb_model);
    onnx::ModelSpec erb_spec = spec_of(params.erb_dec, erb_in, {mask_name});
    const size_t channels = p->channels_;
    switch (options.mask_reduction) {
        case MaskReduction::none:
            break;
        case MaskReduction::max:
            erb_spec.outputs = {"reduce_mask_max"};
            erb_spec.edit = [mask_name, opset](::onnx::ModelProto& model) {
                auto& graph = *model.mutable_graph();
                make_sole_output(graph, append_reduce(graph, opset, "ReduceMax", 18, "reduce_mask_max", mask_name));
            };
            break;
        case MaskReduction::mean:
            erb_spec.outputs = {"reduce_mask_div_ch"};
            erb_spec.edit = [mask_name, opset, channels](::onnx::ModelProto& model) {
                auto& graph = *model.mutable_graph();
                std::string sum = append_reduce(graph, opset, "ReduceSum", 13, "reduce_mask_sum", mask_name);
                auto* ch_const = graph.add_initializer();
                ch_const->set_name("ch");
                ch_const->set_data_type(::onnx::TensorProto::FLOAT);
                ch_const->add_float_data(1.0f / static_cast<float>(channels));
                auto* div = graph.add_node();
                div->set_op_type("Mul");
                div->set_name("reduce_mask_div_ch");
                div->add_input(sum);
                div->add_input("ch");
                div->add_output("reduce_mask_div_ch");
                make_sole_output(graph, "reduce_mask_div_ch");
            };
            break;
    }
    p->erb_dec_ = build_graph(erb_spec, "ERB decoder");
    KORVEL_LOG(Level::info, target, "Init ERB decoder");

    // DF decoder.
    KORVEL_LOG(Level::debug, target, "Start init DF decoder.");
    std::vector<onnx::InputDecl> df_in{
        {"emb", dims({Dim::fixed(ch), Dim::stream(), Dim::fixed(w)})},
        {"c0", dims({Dim::fixed(ch), Dim::fixed(conv_ch), Dim::stream(), Dim::fixed(nb_df)})}};
    KORVEL_LOG(Level::debug, target,
               "DF decoder input: \n emb " + shape_text(df_in[0].shape) + "\n c0  " + shape_text(df_in[1].shape));
    parse_model(params.df_dec, "df_dec");
    p->df_dec_ = build_graph(spec_of(params.df_dec, df_in, {"coefs"}), "DF decoder");
    KORVEL_LOG(Level::info, target, "Init DF decoder");

    // The graphs must hand each other tensors of the sizes declared above.
    const auto& enc = *p->enc_;
    auto enc_size = [&](const char* name) -> size_t {
        for (size_t i = 0; i < enc.output_count(); ++i) {
            if (enc.output_name(i) == name) return enc.output_size(i);
        }
        return 0;
    };
    const char* erb_names[] = {"emb", "e3", "e2", "e1", "e0"};
    for (size_t i = 0; i < 5; ++i) {
        require(enc_size(erb_names[i]) == p->erb_dec_->input_size(i),
                std::string("encoder output ") + erb_names[i] + " has " + std::to_string(enc_size(erb_names[i])) +
                    " values per frame; the ERB decoder takes " + std::to_string(p->erb_dec_->input_size(i)));
    }
    const char* df_names[] = {"emb", "c0"};
    for (size_t i = 0; i < 2; ++i) {
        require(enc_size(df_names[i]) == p->df_dec_->input_size(i),
                std::string("encoder output ") + df_names[i] + " has " + std::to_string(enc_size(df_names[i])) +
                    " values per frame; the DF decoder takes " + std::to_string(p->df_dec_->input_size(i)));
    }
    require(enc_size("lsnr") == 1,
            "encoder output lsnr must be a single value per frame, not " + std::to_string(enc_size("lsnr")));
    const size_t gains_size = p->erb_dec_->output_size(0);
    require(gains_size >= c.nb_erb && gains_size % c.nb_erb == 0,
            "ERB decoder output has " + std::to_string(gains_size) +
                " values per frame; expected a multiple of nb_erb " + std::to_string(c.nb_erb));
    p->gain_channels_ = gains_size / c.nb_erb;
    const size_t coefs_size = p->channels_ * c.nb_df * c.df_order * 2;
    require(p->df_dec_->output_size(0) == coefs_size,
            "DF decoder output has " + std::to_string(p->df_dec_->output_size(0)) + " values per frame; expected " +
                std::to_string(coefs_size) + " (channels x nb_df x df_order x 2)");

    // Run states.
    p->enc_state_ = p->enc_->new_state();
    p->erb_dec_state_ = p->erb_dec_->new_state();
    p->df_dec_state_ = p->df_dec_->new_state();

    // Attenuation limit.
    const float a = std::fabs(options.atten_lim_db);
    if (a >= 100.0f) {
        p->atten_lim_gain_.reset();
    } else if (a < 0.01f) {
        KORVEL_LOG(Level::warn, target, "Attenuation limit too strong. No noise reduction will be performed");
        p->atten_lim_gain_ = 1.0f;
    } else {
        KORVEL_LOG(Level::info, target, format("Running with an attenuation limit of %.0f dB", static_cast<double>(a)));
        p->atten_lim_gain_ = std::pow(10.0f, -a / 20.0f);
    }

    p->n_freqs_ = c.n_freqs();
    check_model_type(c.model);
    p->lookahead_ = c.lookahead();
    KORVEL_LOG(Level::info, target,
               "Running with model type " + c.model + " lookahead " + std::to_string(p->lookahead_));
    // The noisy reference sits lookahead frames back in a history of max(df_order, lookahead).
    const bool needs_reference = options.pf_enabled || (p->atten_lim_gain_ && *p->atten_lim_gain_ != 1.0f);
    require(!needs_reference || c.df_order > p->lookahead_,
            "df_order " + std::to_string(c.df_order) + " must exceed the lookahead " + std::to_string(p->lookahead_) +
                " when a noisy reference is needed");

    // Buffers, sized once.
    p->spec_len_ = p->channels_ * p->n_freqs_;
    p->gain_len_ = c.df_order + c.conv_lookahead;
    p->history_len_ = std::max(c.df_order, p->lookahead_);
    p->gain_delay_line_.assign(p->gain_len_ * p->spec_len_, {});
    p->df_history_.assign(p->history_len_ * p->spec_len_, {});
    p->history_view_.assign(p->history_len_, nullptr);
    p->work_spec_.assign(p->spec_len_, {});
    p->feat_erb_buf_.assign(p->channels_ * c.nb_erb, 0.0f);
    p->feat_spec_buf_.assign(p->channels_ * c.nb_df, {});
    p->enc_feat_spec_.assign(p->channels_ * 2 * c.nb_df, 0.0f);
    for (size_t i = 0; i < enc.output_count(); ++i) p->enc_out_.emplace_back(enc.output_size(i), 0.0f);
    p->gains_.assign(gains_size, 0.0f);
    p->zero_gains_.assign(p->channels_ * c.nb_erb, 0.0f);
    p->coefs_.assign(coefs_size, 0.0f);
    p->synth_scratch_.assign(p->n_freqs_, {});

    try {
        p->df_states_.reserve(p->channels_);
        p->init();
    } catch (const std::invalid_argument& e) {
        throw DfProcessorError(e.what());
    }
    return p;
}

void DfProcessor::reset() {
    enc_state_ = enc_->new_state();
    erb_dec_state_ = erb_dec_->new_state();
    df_dec_state_ = df_dec_->new_state();
    df_states_.clear();
    silent_frames_ = 0;
    for (auto& out : enc_out_) std::fill(out.begin(), out.end(), 0.0f);
    std::fill(gains_.begin(), gains_.end(), 0.0f);
    std::fill(coefs_.begin(), coefs_.end(), 0.0f);
    init();
}

void DfProcessor::init() {
    const DfConfig& c = config_;
    std::fill(gain_delay_line_.begin(), gain_delay_line_.end(), Complex32{});
    std::fill(df_history_.begin(), df_history_.end(), Complex32{});
    gain_head_ = 0;
    history_head_ = 0;
    while (df_states_.size() < channels_) {
        DFState state(c.sr, c.fft_size, c.hop_size, c.nb_erb, c.min_nb_erb_freqs);
        state.init_mean_norm_state();
        state.init_unit_norm_state(c.nb_df);
        df_states_.push_back(std::move(state));
    }
    std::fill(work_spec_.begin(), work_spec_.end(), Complex32{});
    std::fill(feat_erb_buf_.begin(), feat_erb_buf_.end(), 0.0f);
    std::fill(feat_spec_buf_.begin(), feat_spec_buf_.end(), Complex32{});
}

Complex32* DfProcessor::gain_entry(std::size_t k) noexcept {
    return gain_delay_line_.data() + ((gain_head_ + k) % gain_len_) * spec_len_;
}

Complex32* DfProcessor::history_entry(std::size_t k) noexcept {
    return df_history_.data() + ((history_head_ + k) % history_len_) * spec_len_;
}

float DfProcessor::process(std::span<const float> noisy, std::span<float> enhanced) noexcept {
    const size_t hop = config_.hop_size;
    const size_t n = channels_ * hop;
    KORVEL_ASSERT(noisy.size() == n && enhanced.size() == n, "DfProcessor::process: wrong frame size");
    KORVEL_ASSERT(noisy.data() + n <= enhanced.data() || enhanced.data() + n <= noisy.data(),
                  "DfProcessor::process: noisy and enhanced overlap");

    float peak = 0.0f;
    double sum_sq = 0.0;
    for (float x : noisy) {
        peak = std::max(peak, std::fabs(x));
        sum_sq += static_cast<double>(x) * x;
    }
    const float mean_sq = static_cast<float>(sum_sq / static_cast<double>(n));
    if (mean_sq < 1e-7f) {
        ++silent_frames_;
        if (silent_frames_ > 5) {
            std::fill(enhanced.begin(), enhanced.end(), 0.0f);
            return -15.0f;
        }
    } else {
        silent_frames_ = 0;
    }
    if (peak > 0.9999f) {
        KORVEL_LOG(Level::warn, target, format("Possible clipping detected (%.3f).", static_cast<double>(peak)));
    }

    // Pop the oldest entries, analyse, push copies of the new spectrum: each ring keeps its length.
    for (size_t ch = 0; ch < channels_; ++ch) {
        df_states_[ch].frame_analysis(noisy.subspan(ch * hop, hop),
                                      std::span(work_spec_).subspan(ch * n_freqs_, n_freqs_));
    }
    std::copy(work_spec_.begin(), work_spec_.end(), gain_entry(0));
    gain_head_ = (gain_head_ + 1) % gain_len_;
    std::copy(work_spec_.begin(), work_spec_.end(), history_entry(0));
    history_head_ = (history_head_ + 1) % history_len_;

    if (atten_lim_gain_ && *atten_lim_gain_ == 1.0f) {
        std::copy(noisy.begin(), noisy.end(), enhanced.begin());
        return 35.0f;
    }

    const RawOutput raw = process_raw();
    const float lsnr = raw.lsnr;
    const bool in_pf_range = lsnr >= options_.lsnr_floor_db && lsnr <= options_.lsnr_erb_ceiling_db;

    // Stage 1 on the entry conv_lookahead frames older than the newest.
    Complex32* target_entry = gain_entry(config_.df_order - 1);
    if (raw.gains.empty()) {
        ++silent_frames_;
    } else {
        const auto widths = df_states_[0].erb_widths();
        for (size_t ch = 0; ch < channels_; ++ch) {
            const size_t row = raw.gain_channels < channels_ ? 0 : ch;
            apply_erb_gains(std::span(target_entry + ch * n_freqs_, n_freqs_),
                            raw.gains.subspan(row * config_.nb_erb, config_.nb_erb), widths);
        }
        silent_frames_ = 0;
    }
    std::copy(target_entry, target_entry + spec_len_, work_spec_.begin());

    // Stage 2: the deep filter rewrites the low nb_df bins from the history.
    if (!raw.coefs.empty()) {
        for (size_t k = 0; k < history_len_; ++k) history_view_[k] = history_entry(k);
        df(history_view_, channels_, raw.coefs, config_.nb_df, config_.df_order, n_freqs_, work_spec_);
    }

    const bool needs_reference = (options_.pf_enabled && in_pf_range) || atten_lim_gain_.has_value();
    if (needs_reference) {
        const Complex32* reference = history_entry(history_len_ - lookahead_ - 1);
        if (options_.pf_enabled && in_pf_range) {
            post_filter(std::span(reference, spec_len_), work_spec_, options_.pf_beta);
        }
        if (atten_lim_gain_) {
            const float g = *atten_lim_gain_;
            for (size_t i = 0; i < spec_len_; ++i) work_spec_[i] = (1.0f - g) * work_spec_[i] + g * reference[i];
        }
    }

    for (size_t ch = 0; ch < channels_; ++ch) {
        std::copy_n(work_spec_.begin() + static_cast<std::ptrdiff_t>(ch * n_freqs_), n_freqs_, synth_scratch_.begin());
        df_states_[ch].frame_synthesis(synth_scratch_, enhanced.subspan(ch * hop, hop));
    }
    return lsnr;
}

DfProcessor::RawOutput DfProcessor::process_raw() noexcept {
    const size_t nb_erb = config_.nb_erb, nb_df = config_.nb_df;
    for (size_t ch = 0; ch < channels_; ++ch) {
        const std::span<const Complex32> spec(work_spec_.data() + ch * n_freqs_, n_freqs_);
        df_states_[ch].feat_erb(spec, config_.norm_alpha, std::span(feat_erb_buf_).subspan(ch * nb_erb, nb_erb));
        df_states_[ch].feat_spec(spec.first(nb_df), config_.norm_alpha,
                                 std::span(feat_spec_buf_).subspan(ch * nb_df, nb_df));
        // [1, nb_df, 2] -> [2, 1, nb_df]: real parts in plane 0, imaginary parts in plane 1.
        float* planes = enc_feat_spec_.data() + ch * 2 * nb_df;
        for (size_t f = 0; f < nb_df; ++f) {
            planes[f] = feat_spec_buf_[ch * nb_df + f].real();
            planes[nb_df + f] = feat_spec_buf_[ch * nb_df + f].imag();
        }
    }

    const float* enc_in[] = {feat_erb_buf_.data(), enc_feat_spec_.data()};
    float* enc_out[7];
    for (size_t i = 0; i < 7; ++i) enc_out[i] = enc_out_[i].data();
    enc_->run(*enc_state_, enc_in, enc_out);

    RawOutput out;
    out.lsnr = enc_out_[6][0];
    const float lsnr = out.lsnr;
    const bool stage1 = !(lsnr > options_.lsnr_erb_ceiling_db) && !(lsnr < options_.lsnr_floor_db);
    const bool stage2 = stage1 && !(lsnr > options_.lsnr_df_ceiling_db);
    KORVEL_LOG(Level::trace, target,
               format("Enhancing frame with lsnr %5.1f dB. Applying stage 1: %s and stage 2: %s.",
                      static_cast<double>(lsnr), stage1 ? "true" : "false", stage2 ? "true" : "false"));

    if (!stage1) {
        if (lsnr < options_.lsnr_floor_db) {
            out.gains = zero_gains_;
            out.gain_channels = channels_;
        }
        return out;
    }
    // e0, e1, e2, e3, emb, c0 -> the decoders' declared orders.
    const float* erb_in[] = {enc_out_[4].data(), enc_out_[3].data(), enc_out_[2].data(), enc_out_[1].data(),
                             enc_out_[0].data()};
    float* erb_out[] = {gains_.data()};
    erb_dec_->run(*erb_dec_state_, erb_in, erb_out);
    out.gains = gains_;
    out.gain_channels = gain_channels_;
    if (stage2) {
        const float* df_in[] = {enc_out_[4].data(), enc_out_[5].data()};
        float* df_out[] = {coefs_.data()};
        df_dec_->run(*df_dec_state_, df_in, df_out);
        out.coefs = as_arrayview_mut_complex(coefs_);
    }
    return out;
}

}  // namespace korvel
