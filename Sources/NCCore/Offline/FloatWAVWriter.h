#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace wexlo {

// Writes 32-bit float WAV files whose fmt chunk carries its cbSize field (WAVE_FORMAT_IEEE_FLOAT,
// 18 bytes), the form sox and libsndfile both read without a warning. libsndfile writes a bare
// 16-byte chunk, and sox mis-reads its extensible form. Throws AudioFileError.
class FloatWAVWriter {
public:
    FloatWAVWriter(const std::filesystem::path& path, int sampleRate, int channels);
    ~FloatWAVWriter();
    FloatWAVWriter(const FloatWAVWriter&) = delete;
    FloatWAVWriter& operator=(const FloatWAVWriter&) = delete;

    void writeFrames(const float* interleaved, int64_t frames);
    // Fills in the sizes and closes.
    void close();

private:
    std::FILE* file_;
    std::string path_;
    int channels_;
    uint64_t frames_ = 0;
};

}  // namespace wexlo
