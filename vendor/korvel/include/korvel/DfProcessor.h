#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/DFState.h"
#include "korvel/DfConfig.h"
#include "korvel/DfParams.h"
#include "korvel/DfRuntimeOptions.h"

namespace korvel {
namespace onnx {
class StreamingModel;
class StreamingState;
}  // namespace onnx

// A model the processor cannot be built from: graphs that do not fit together or values
// outside what the signal path supports. what() says which.
class DfProcessorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Views a float buffer whose innermost axis has length 2 as complex values.
std::span<Complex32> as_arrayview_mut_complex(std::span<float> values) noexcept;

// The DeepFilterNet3 engine: three streaming graphs (encoder, ERB-gain decoder, deep-filter
// decoder), one DFState per channel and two queues of past spectra. Turns each frame of
// hop_size samples per channel into an enhanced frame and the frame's lsnr in dB.
//
// All buffers and queues are allocated at creation; process() never allocates, locks or
// throws (it logs only when a host has installed a logger). One thread at a time.
class DfProcessor {
public:
    // Builds everything from the unpacked archive. Throws ConfigError, ModelTypeError,
    // onnx::ModelError or DfProcessorError.
    static std::unique_ptr<DfProcessor> create(DfParams params, const DfRuntimeOptions& options);
    ~DfProcessor();
    DfProcessor(const DfProcessor&) = delete;
    DfProcessor& operator=(const DfProcessor&) = delete;

    // Refills the queues with zero spectra and zeroes the working buffers (called by create).
    void init();
    // Back to the state right after create(): queues, per-channel states and the graphs' run
    // states all fresh, so whatever ran before leaves no trace in the output. Allocates.
    void reset();

    // noisy and enhanced: channels x hop_size samples, channel after channel; must not overlap.
    float process(std::span<const float> noisy, std::span<float> enhanced) noexcept;

    // Network outputs for the frame in the working spectrum. Spans point into the
    // processor's own buffers and stay valid until the next call.
    struct RawOutput {
        float lsnr = 0.0f;
        std::span<const float> gains;  // gain_channels x nb_erb; empty when absent
        std::size_t gain_channels = 0;
        std::span<const Complex32> coefs;  // channels x nb_df x df_order; empty when absent
    };
    RawOutput process_raw() noexcept;

    std::size_t channels() const noexcept { return channels_; }
    std::size_t hop_size() const noexcept { return config_.hop_size; }
    std::size_t fft_size() const noexcept { return config_.fft_size; }
    std::size_t n_freqs() const noexcept { return n_freqs_; }
    std::size_t lookahead() const noexcept { return lookahead_; }
    const DfConfig& config() const noexcept { return config_; }
    std::optional<float> atten_lim_gain() const noexcept { return atten_lim_gain_; }
    std::uint32_t silent_frames() const noexcept { return silent_frames_; }
    float norm_alpha() const noexcept { return config_.norm_alpha; }

private:
    DfProcessor() = default;

    // Spectrum slot k of a ring queue, k counted from the oldest entry.
    Complex32* gain_entry(std::size_t k) noexcept;
    Complex32* history_entry(std::size_t k) noexcept;

    DfConfig config_;
    DfRuntimeOptions options_;
    std::size_t channels_ = 1;
    std::size_t n_freqs_ = 0;
    std::size_t lookahead_ = 0;
    std::size_t spec_len_ = 0;  // complex bins of one queue entry: channels x n_freqs
    std::optional<float> atten_lim_gain_;
    std::uint32_t silent_frames_ = 0;

    std::shared_ptr<const onnx::StreamingModel> enc_, erb_dec_, df_dec_;
    std::unique_ptr<onnx::StreamingState> enc_state_, erb_dec_state_, df_dec_state_;
    std::vector<DFState> df_states_;

    std::vector<Complex32> work_spec_;      // [channels, 1, 1, n_freqs, 2]
    std::vector<float> feat_erb_buf_;       // [channels, 1, 1, nb_erb]
    std::vector<Complex32> feat_spec_buf_;  // [channels, 1, nb_df, 2]
    std::vector<float> enc_feat_spec_;      // feat_spec_buf permuted to [channels, 2, 1, nb_df]

    // Fixed rings of spectra; head is the slot of the oldest entry.
    std::vector<Complex32> gain_delay_line_;
    std::size_t gain_len_ = 0, gain_head_ = 0;
    std::vector<Complex32> df_history_;
    std::size_t history_len_ = 0, history_head_ = 0;
    std::vector<const Complex32*> history_view_;  // oldest first, rebuilt per frame

    std::vector<std::vector<float>> enc_out_;  // e0, e1, e2, e3, emb, c0, lsnr
    std::vector<float> gains_;                 // ERB decoder output
    std::vector<float> zero_gains_;            // channels x nb_erb zeros for silenced frames
    std::size_t gain_channels_ = 1;
    std::vector<float> coefs_;              // DF decoder output
    std::vector<Complex32> synth_scratch_;  // n_freqs
};

}  // namespace korvel
