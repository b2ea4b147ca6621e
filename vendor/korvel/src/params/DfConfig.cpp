#include "korvel/DfConfig.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "korvel/DFState.h"

namespace korvel {
namespace {

std::string config_message(ConfigError::Kind kind, const std::string& section, const std::string& key,
                           const std::string& reason) {
    switch (kind) {
        case ConfigError::Kind::missing_section:
            return "Missing section [" + section + "] in model config";
        case ConfigError::Kind::missing_key:
            return "Missing key " + key + " in section [" + section + "] of model config";
        case ConfigError::Kind::invalid_value:
            return "Invalid value for " + key + " in section [" + section + "]: " + reason;
    }
    return "Invalid model config";
}

std::string model_message(ModelTypeError::Kind kind, const std::string& model) {
    if (kind == ModelTypeError::Kind::deprecated) {
        return "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.";
    }
    return "Unsupported model type " + model;
}

const IniSection& require_section(const Ini& config, const char* name) {
    const IniSection* section = config.section(name);
    if (section == nullptr) {
        throw ConfigError(ConfigError::Kind::missing_section, name, "", "");
    }
    return *section;
}

std::string_view require_key(const IniSection& section, const char* key) {
    const auto value = section.get(key);
    if (!value) {
        throw ConfigError(ConfigError::Kind::missing_key, section.name(), key, "");
    }
    return *value;
}

std::uint64_t read_uint(const IniSection& section, const char* key,
                        std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    try {
        const std::uint64_t value = parse_config_uint(require_key(section, key));
        if (value > max) {
            throw std::invalid_argument("number too large to fit in target type");
        }
        return value;
    } catch (const std::invalid_argument& error) {
        throw ConfigError(ConfigError::Kind::invalid_value, section.name(), key, error.what());
    }
}

[[noreturn]] void out_of_range(const IniSection& section, const char* key, const std::string& value,
                               const std::string& range) {
    throw ConfigError(ConfigError::Kind::invalid_value, section.name(), key,
                      value + " is out of range (" + range + ")");
}

// A value the engine can run with; outside these the signal path misbehaves or allocates wildly.
std::size_t read_in_range(const IniSection& section, const char* key, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t value = read_uint(section, key);
    if (value < lo || value > hi) {
        out_of_range(section, key, std::to_string(value),
                     "must be " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    return static_cast<std::size_t>(value);
}

float read_float(const IniSection& section, const char* key) {
    try {
        return parse_config_float(require_key(section, key));
    } catch (const std::invalid_argument& error) {
        throw ConfigError(ConfigError::Kind::invalid_value, section.name(), key, error.what());
    }
}

// [df] first, [deepfilternet] only when [df] lacks the key.
const IniSection& df_else_dfn(const IniSection& df, const IniSection& dfn, const char* key) {
    return df.contains(key) ? df : dfn;
}

}  // namespace

ConfigError::ConfigError(Kind kind, std::string section, std::string key, std::string reason)
    : std::runtime_error(config_message(kind, section, key, reason)),
      kind_(kind),
      section_(std::move(section)),
      key_(std::move(key)),
      reason_(std::move(reason)) {}

ModelTypeError::ModelTypeError(Kind kind, std::string model)
    : std::runtime_error(model_message(kind, model)), kind_(kind), model_(std::move(model)) {}

std::uint64_t parse_config_uint(std::string_view text) {
    if (text.empty()) {
        throw std::invalid_argument("cannot parse integer from empty string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    if (text.empty()) {
        throw std::invalid_argument("invalid digit found in string");
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            throw std::invalid_argument("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            throw std::invalid_argument("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

float parse_config_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would also take "inf" and "nan"; only digits and a point may start a number.
    if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) {
        throw std::invalid_argument("invalid float literal");
    }
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        throw std::invalid_argument("invalid float literal");
    }
    return negative ? -value : value;
}

void check_model_type(std::string_view model) {
    if (model == "deepfilternet3") {
        return;
    }
    if (model == "deepfilternet2") {
        throw ModelTypeError(ModelTypeError::Kind::deprecated, std::string(model));
    }
    throw ModelTypeError(ModelTypeError::Kind::unsupported, std::string(model));
}

DfConfig DfConfig::read(const Ini& config) {
    const IniSection& dfn = require_section(config, "deepfilternet");
    const IniSection& df = require_section(config, "df");

    DfConfig c;
    c.sr = static_cast<std::uint32_t>(read_in_range(df, "sr", min_sample_rate, max_sample_rate));
    c.hop_size = read_in_range(df, "hop_size", 1, max_fft_size / 2);
    c.fft_size = read_in_range(df, "fft_size", min_fft_size, max_fft_size);
    if (c.hop_size * 2 > c.fft_size) {
        out_of_range(df, "hop_size", std::to_string(c.hop_size),
                     "must be at most half of fft_size " + std::to_string(c.fft_size));
    }
    const std::size_t bins = c.n_freqs();
    c.min_nb_erb_freqs = read_in_range(df, "min_nb_erb_freqs", 1, bins);
    // Four bands at least: the decoders take widths of nb_erb / 4.
    c.nb_erb = read_in_range(df, "nb_erb", 4, bins);
    if (c.nb_erb * c.min_nb_erb_freqs > bins) {
        out_of_range(df, "nb_erb", std::to_string(c.nb_erb),
                     "bands of at least " + std::to_string(c.min_nb_erb_freqs) + " bins must fit the " +
                         std::to_string(bins) + " bins of the spectrum");
    }
    c.nb_df = read_in_range(df, "nb_df", 1, bins);
    c.df_order = read_in_range(df_else_dfn(df, dfn, "df_order"), "df_order", 1, max_frames);
    c.conv_lookahead = read_in_range(dfn, "conv_lookahead", 0, max_frames);
    c.df_lookahead = read_in_range(df_else_dfn(df, dfn, "df_lookahead"), "df_lookahead", 0, max_frames);
    if (df.contains("norm_alpha")) {
        c.norm_alpha = read_float(df, "norm_alpha");
        if (!(c.norm_alpha >= 0.0f && c.norm_alpha < 1.0f)) {
            out_of_range(df, "norm_alpha", std::string(*df.get("norm_alpha")), "must be at least 0 and below 1");
        }
    } else {
        const float tau = read_float(df, "norm_tau");
        // Beyond a minute the normalisation no longer follows the signal; a negative tau makes it diverge.
        if (!(tau > 0.0f && tau <= max_norm_tau)) {
            out_of_range(df, "norm_tau", std::string(*df.get("norm_tau")), "must be above 0 and at most 60 seconds");
        }
        c.norm_alpha = calc_norm_alpha(c.sr, c.hop_size, tau);
        if (!(c.norm_alpha < 1.0f)) {
            out_of_range(df, "norm_tau", std::string(*df.get("norm_tau")),
                         "gives a smoothing factor of 1 at this hop size and sample rate");
        }
    }
    c.conv_ch = read_in_range(dfn, "conv_ch", 1, max_conv_channels);
    c.model = std::string(require_key(require_section(config, "train"), "model"));
    return c;
}

}  // namespace korvel
