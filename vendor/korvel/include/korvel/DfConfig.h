#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvel/Ini.h"

namespace korvel {

// A model configuration the engine cannot use. what() describes the case:
//   missing_section  "Missing section [{section}] in model config"
//   missing_key      "Missing key {key} in section [{section}] of model config"
//   invalid_value    "Invalid value for {key} in section [{section}]: {reason}"
class ConfigError : public std::runtime_error {
public:
    enum class Kind { missing_section, missing_key, invalid_value };

    ConfigError(Kind kind, std::string section, std::string key, std::string reason);
    Kind kind() const noexcept { return kind_; }
    const std::string& section() const noexcept { return section_; }
    const std::string& key() const noexcept { return key_; }
    const std::string& reason() const noexcept { return reason_; }  // empty unless invalid_value

private:
    Kind kind_;
    std::string section_;
    std::string key_;
    std::string reason_;
};

// Rejected [train] model type. what():
//   deprecated   "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."
//   unsupported  "Unsupported model type {value}"
class ModelTypeError : public std::runtime_error {
public:
    enum class Kind { deprecated, unsupported };

    ModelTypeError(Kind kind, std::string model);
    Kind kind() const noexcept { return kind_; }
    const std::string& model() const noexcept { return model_; }

private:
    Kind kind_;
    std::string model_;
};

// Unsigned decimal with an optional leading '+'. Throws std::invalid_argument with
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
std::uint64_t parse_config_uint(std::string_view text);
// Decimal or exponent notation with an optional sign; finite values only. Throws
// std::invalid_argument with "invalid float literal".
float parse_config_float(std::string_view text);

// Throws ModelTypeError unless `model` is "deepfilternet3".
void check_model_type(std::string_view model);

// Valid ranges of the configuration values; DfConfig::read refuses anything outside them.
inline constexpr std::uint64_t min_sample_rate = 8000;
inline constexpr std::uint64_t max_sample_rate = 192000;
inline constexpr std::uint64_t min_fft_size = 16;
inline constexpr std::uint64_t max_fft_size = 16384;
inline constexpr std::uint64_t max_frames = 64;  // df_order and both look-aheads
inline constexpr std::uint64_t max_conv_channels = 4096;
inline constexpr float max_norm_tau = 60.0f;

// Every configuration value the engine uses, read from [df], [deepfilternet] and [train].
// "df_order" and "df_lookahead" come from [df] and, only when [df] lacks them, from
// [deepfilternet]. "norm_alpha" is used as is when present; otherwise it is derived from
// "norm_tau", which is then required.
struct DfConfig {
    std::uint32_t sr = 0;
    std::size_t fft_size = 0;
    std::size_t hop_size = 0;
    std::size_t nb_erb = 0;
    std::size_t nb_df = 0;
    std::size_t min_nb_erb_freqs = 0;
    std::size_t df_order = 0;
    std::size_t df_lookahead = 0;
    std::size_t conv_lookahead = 0;
    std::size_t conv_ch = 0;
    float norm_alpha = 0.0f;
    std::string model;  // [train] "model", not checked here (see check_model_type)

    std::size_t n_freqs() const noexcept { return fft_size / 2 + 1; }
    std::size_t lookahead() const noexcept { return df_lookahead > conv_lookahead ? df_lookahead : conv_lookahead; }
    // Embedding width of both decoders.
    std::size_t emb_width() const noexcept { return conv_ch * nb_erb / 4; }

    // Checks the [deepfilternet] and [df] sections first, then reads "sr", "hop_size",
    // "fft_size", "min_nb_erb_freqs", "nb_erb", "nb_df", "df_order", "conv_lookahead",
    // "df_lookahead", "norm_alpha"/"norm_tau", "conv_ch" and [train] "model" in that order,
    // throwing ConfigError at the first problem (a value outside its range is invalid_value, with
    // the range in the reason).
    static DfConfig read(const Ini& config);
};

}  // namespace korvel
