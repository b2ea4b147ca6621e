#include "NCCore/Engines/DFN3ModelConfig.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "NCCore/Engines/DFN3ModelReadError.h"

namespace wexlo {
namespace {

// Only line feeds end a line; a CR directly before a LF belongs to the line (CRLF is one
// character for the reader this format was first written for).
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        if (i > 0 && text[i - 1] == '\r') continue;
        if (i > start) lines.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string_view trimBlanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<int64_t> parseSignedDecimal(std::string_view value) {
    std::string_view digits = value;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parse with the sign attached so INT64_MIN is accepted.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    int64_t result = 0;
    auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), result);
    if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return result;
}

}  // namespace

DFN3ModelConfig::Sections DFN3ModelConfig::parseSections(std::string_view text) {
    Sections sections;
    std::string current;
    for (std::string_view raw : splitLines(text)) {
        std::string_view line = trimBlanks(raw);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(trimBlanks(line.substr(0, eq)));
        sections[current][key] = std::string(trimBlanks(line.substr(eq + 1)));
    }
    return sections;
}

int64_t DFN3ModelConfig::intValue(const Sections& sections, const std::string& section, const std::string& key) {
    auto s = sections.find(section);
    if (s == sections.end() || s->second.empty() || !s->second.contains(key)) {
        throw DFN3ModelReadError("config.ini is missing [" + section + "] " + key);
    }
    const std::string& value = s->second.at(key);
    auto number = parseSignedDecimal(value);
    if (!number) {
        throw DFN3ModelReadError("config.ini [" + section + "] " + key + " = \"" + value + "\" is not an integer");
    }
    return *number;
}

DFN3ModelConfig DFN3ModelConfig::parse(std::string_view text) {
    Sections sections = parseSections(text);
    auto df = sections.find("df");
    bool lookaheadInDf = df != sections.end() && !df->second.empty() && df->second.contains("df_lookahead");
    int64_t dfLookahead = intValue(sections, lookaheadInDf ? "df" : "deepfilternet", "df_lookahead");
    DFN3ModelConfig config;
    config.sampleRate = intValue(sections, "df", "sr");
    config.fftSize = intValue(sections, "df", "fft_size");
    config.hopSize = intValue(sections, "df", "hop_size");
    int64_t convLookahead = intValue(sections, "deepfilternet", "conv_lookahead");
    config.lookahead = std::max(dfLookahead, convLookahead);
    return config;
}

std::optional<int64_t> DFN3ModelConfig::latencySamples(int64_t frameSize) const {
    int64_t window = 0, ahead = 0, total = 0;
    if (__builtin_sub_overflow(fftSize, frameSize, &window) || __builtin_mul_overflow(lookahead, frameSize, &ahead) ||
        __builtin_add_overflow(window, ahead, &total)) {
        return std::nullopt;
    }
    return total;
}

}  // namespace wexlo
