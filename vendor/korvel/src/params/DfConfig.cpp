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
    case ConfigError::Kind::missingSection:
        return "Missing section [" + section + "] in model config";
    case ConfigError::Kind::missingKey:
        return "Missing key " + key + " in section [" + section + "] of model config";
    case ConfigError::Kind::invalidValue:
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
        throw ConfigError(ConfigError::Kind::missingSection, name, "", "");
    }
    return *section;
}

std::string_view require_key(const IniSection& section, const char* key) {
    const auto value = section.get(key);
    if (!value) {
        throw ConfigError(ConfigError::Kind::missingKey, section.name(), key, "");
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
        throw ConfigError(ConfigError::Kind::invalidValue, section.name(), key, error.what());
    }
}

float read_float(const IniSection& section, const char* key) {
    try {
        return parse_config_float(require_key(section, key));
    } catch (const std::invalid_argument& error) {
        throw ConfigError(ConfigError::Kind::invalidValue, section.name(), key, error.what());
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
    c.sr = static_cast<std::uint32_t>(read_uint(df, "sr", std::numeric_limits<std::uint32_t>::max()));
    c.hop_size = read_uint(df, "hop_size");
    c.fft_size = read_uint(df, "fft_size");
    c.min_nb_erb_freqs = read_uint(df, "min_nb_erb_freqs");
    c.nb_erb = read_uint(df, "nb_erb");
    c.nb_df = read_uint(df, "nb_df");
    c.df_order = read_uint(df_else_dfn(df, dfn, "df_order"), "df_order");
    c.conv_lookahead = read_uint(dfn, "conv_lookahead");
    c.df_lookahead = read_uint(df_else_dfn(df, dfn, "df_lookahead"), "df_lookahead");
    if (df.contains("norm_alpha")) {
        c.norm_alpha = read_float(df, "norm_alpha");
    } else {
        c.norm_alpha = calc_norm_alpha(c.sr, c.hop_size, read_float(df, "norm_tau"));
    }
    c.conv_ch = read_uint(dfn, "conv_ch");
    c.model = std::string(require_key(require_section(config, "train"), "model"));
    return c;
}

}  // namespace korvel
