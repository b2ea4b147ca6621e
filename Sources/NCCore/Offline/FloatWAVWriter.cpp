#include "NCCore/Offline/FloatWAVWriter.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "NCCore/Offline/AudioFileError.h"

namespace wexlo {

static_assert(std::endian::native == std::endian::little, "samples are written as they lie in memory");

namespace {

constexpr long factFramesOffset = 12 + 8 + 18 + 8;
constexpr long dataSizeOffset = factFramesOffset + 4 + 4;
constexpr uint64_t headerBytes = dataSizeOffset + 4;

void put16(unsigned char*& p, uint16_t v) {
    *p++ = static_cast<unsigned char>(v);
    *p++ = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char*& p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p, static_cast<uint16_t>(v >> 16));
}
void putTag(unsigned char*& p, const char* tag) {
    std::memcpy(p, tag, 4);
    p += 4;
}

}  // namespace

FloatWAVWriter::FloatWAVWriter(const std::filesystem::path& path, int sampleRate, int channels)
    : file_(std::fopen(path.c_str(), "wb")), path_(path.string()), channels_(channels) {
    if (!file_) throw AudioFileError(AudioFileError::Operation::openForWriting, path_, std::strerror(errno));
    std::array<unsigned char, headerBytes> header{};
    unsigned char* p = header.data();
    putTag(p, "RIFF");
    put32(p, 0);  // filled in by close()
    putTag(p, "WAVE");
    putTag(p, "fmt ");
    put32(p, 18);
    put16(p, 3);  // WAVE_FORMAT_IEEE_FLOAT
    put16(p, static_cast<uint16_t>(channels));
    put32(p, static_cast<uint32_t>(sampleRate));
    put32(p, static_cast<uint32_t>(sampleRate) * static_cast<uint32_t>(channels) * 4);
    put16(p, static_cast<uint16_t>(channels * 4));
    put16(p, 32);
    put16(p, 0);  // cbSize: no extension
    putTag(p, "fact");
    put32(p, 4);
    put32(p, 0);
    putTag(p, "data");
    put32(p, 0);
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        const int error = errno;
        std::fclose(std::exchange(file_, nullptr));
        throw AudioFileError(AudioFileError::Operation::openForWriting, path_, std::strerror(error));
    }
}

FloatWAVWriter::~FloatWAVWriter() {
    // A writer dropped without close() still leaves a readable file, as libsndfile's did.
    try {
        close();
    } catch (const AudioFileError&) {
    }
}

void FloatWAVWriter::writeFrames(const float* interleaved, int64_t frames) {
    const auto samples = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
    if (headerBytes + (frames_ + static_cast<uint64_t>(frames)) * static_cast<uint64_t>(channels_) * 4 > 0xffffffffu) {
        throw AudioFileError(AudioFileError::Operation::writing, path_,
                             "a WAV file cannot hold more than 4 GiB; name the output .w64 or .rf64");
    }
    if (std::fwrite(interleaved, sizeof(float), samples, file_) != samples) {
        throw AudioFileError(AudioFileError::Operation::writing, path_, std::strerror(errno));
    }
    frames_ += static_cast<uint64_t>(frames);
}

void FloatWAVWriter::close() {
    if (!file_) return;
    std::FILE* file = std::exchange(file_, nullptr);
    const auto dataBytes = static_cast<uint32_t>(frames_ * static_cast<uint64_t>(channels_) * 4);
    std::array<unsigned char, 4> value{};
    bool ok = true;
    auto patch = [&](long offset, uint32_t v) {
        unsigned char* p = value.data();
        put32(p, v);
        ok = ok && std::fseek(file, offset, SEEK_SET) == 0 && std::fwrite(value.data(), 1, 4, file) == 4;
    };
    patch(4, static_cast<uint32_t>(headerBytes - 8) + dataBytes);
    patch(factFramesOffset, static_cast<uint32_t>(frames_));
    patch(dataSizeOffset, dataBytes);
    ok = std::fclose(file) == 0 && ok;
    if (!ok) throw AudioFileError(AudioFileError::Operation::closing, path_, "the file could not be finalised");
}

}  // namespace wexlo
