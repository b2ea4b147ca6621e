#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wexlo {

// The four numbers the adapter checks in a model's config.ini before the library sees it.
struct DFN3ModelConfig {
    int64_t sampleRate = 0;
    int64_t fftSize = 0;
    int64_t hopSize = 0;
    int64_t lookahead = 0;

    using Section = std::map<std::string, std::string>;
    using Sections = std::map<std::string, Section>;

    // Throws DFN3ModelReadError.
    static DFN3ModelConfig parse(std::string_view text);
    static Sections parseSections(std::string_view text);
    static int64_t intValue(const Sections& sections, const std::string& section, const std::string& key);

    // Engine delay: window minus hop plus the look-ahead in hops; nullopt when it overflows.
    std::optional<int64_t> latencySamples(int64_t frameSize) const;
};

}  // namespace wexlo
