#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace wexlo {

class FloatWAVWriter;

// One open libsndfile handle. Reads give interleaved 32-bit floats in +-1.0; writes take them.
// Every failure throws AudioFileError.
class SoundFile {
public:
    static SoundFile openForReading(const std::filesystem::path& path);
    // 32-bit float samples; the container follows the file name (WAV unless it names another).
    static SoundFile createFloat(const std::filesystem::path& path, int sampleRate, int channels);

    SoundFile(SoundFile&& other) noexcept;
    SoundFile& operator=(SoundFile&&) = delete;
    SoundFile(const SoundFile&) = delete;
    ~SoundFile();

    double sampleRate() const { return sampleRate_; }
    int64_t channels() const { return channels_; }
    int64_t frames() const { return frames_; }

    // Up to `frames` frames; 0 at the end of the file.
    int64_t readFrames(float* interleaved, int64_t frames);
    void writeFrames(const float* interleaved, int64_t frames);
    // Flushes and closes, reporting a failure that the destructor would have to swallow.
    void close();

private:
    SoundFile(SNDFILE* handle, std::string path, double sampleRate, int64_t channels, int64_t frames);

    SNDFILE* handle_;
    std::unique_ptr<FloatWAVWriter> wavWriter_;  // in place of handle_ for WAV output
    std::string path_;
    double sampleRate_;
    int64_t channels_;
    int64_t frames_;
};

}  // namespace wexlo
