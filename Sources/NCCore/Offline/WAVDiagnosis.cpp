#include "NCCore/Offline/WAVDiagnosis.h"

#include <array>
#include <cstdint>
#include <fstream>

namespace wexlo {

namespace {

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// libsndfile keeps the rate in an int; beyond that it cannot describe the file.
constexpr uint32_t largestReadableRate = 0x7fffffff;

}  // namespace

std::optional<std::string> diagnoseWAVHeader(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<unsigned char, 12> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) {
        return std::string("the file is too short to be a WAV file");
    }
    const std::string riff(reinterpret_cast<const char*>(head.data()), 4);
    const bool rf64 = riff == "RF64" || riff == "BW64";
    if ((riff != "RIFF" && !rf64) || std::string(reinterpret_cast<const char*>(head.data()) + 8, 4) != "WAVE") {
        return std::nullopt;
    }

    bool first = true;
    bool sawFmt = false;
    int dataChunks = 0;
    std::array<unsigned char, 8> chunk{};
    while (in.read(reinterpret_cast<char*>(chunk.data()), chunk.size())) {
        const std::string id(reinterpret_cast<const char*>(chunk.data()), 4);
        const uint32_t size = le32(chunk.data() + 4);
        if (first && rf64 && id != "ds64") {
            return "it is an RF64 file without the ds64 chunk that must come first (it holds the file's real sizes)";
        }
        first = false;
        if (id == "fmt ") {
            sawFmt = true;
            std::array<unsigned char, 16> fmt{};
            if (size < fmt.size() || !in.read(reinterpret_cast<char*>(fmt.data()), fmt.size())) {
                return std::string("its fmt chunk is incomplete");
            }
            const uint16_t channels = le16(fmt.data() + 2);
            const uint32_t rate = le32(fmt.data() + 4);
            if (channels == 0) return std::string("its fmt chunk declares 0 channels");
            if (rate == 0) return std::string("its fmt chunk declares a sample rate of 0 Hz");
            if (rate > largestReadableRate) {
                return "its fmt chunk declares a sample rate of " + std::to_string(rate) +
                       " Hz, which cannot be a real recording";
            }
            in.seekg(static_cast<std::streamoff>(size) - static_cast<std::streamoff>(fmt.size()) + (size & 1),
                     std::ios::cur);
            continue;
        }
        if (id == "data") {
            if (!sawFmt) return std::string("its data chunk comes before the fmt chunk that describes it");
            if (++dataChunks > 1) return std::string("it has more than one data chunk; a WAV file has exactly one");
            // An RF64 data chunk's real size is in ds64; its own size field is a placeholder.
            if (rf64 && size == 0xffffffffu) break;
        }
        in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
    if (!sawFmt) return std::string("it has no fmt chunk describing its samples");
    if (dataChunks == 0) return std::string("it has no data chunk (no audio)");
    return std::nullopt;
}

}  // namespace wexlo
