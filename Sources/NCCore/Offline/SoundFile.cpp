#include "NCCore/Offline/SoundFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "NCCore/Offline/AudioFileError.h"
#include "NCCore/Offline/FloatWAVWriter.h"
#include "NCCore/Offline/WAVDiagnosis.h"

namespace wexlo {

namespace {
int containerFor(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return SF_FORMAT_AIFF;
    if (ext == ".caf") return SF_FORMAT_CAF;
    if (ext == ".w64") return SF_FORMAT_W64;
    if (ext == ".rf64") return SF_FORMAT_RF64;
    return SF_FORMAT_WAV;
}

// libsndfile's own texts for damaged headers are vague ("Unspecified internal error.").
std::string whyUnreadable(const std::filesystem::path& path, const char* libraryText) {
    if (auto words = diagnoseWAVHeader(path)) return *words;
    return libraryText;
}
}  // namespace

SoundFile::SoundFile(SNDFILE* handle, std::string path, double sampleRate, int64_t channels, int64_t frames)
    : handle_(handle), path_(std::move(path)), sampleRate_(sampleRate), channels_(channels), frames_(frames) {}

SoundFile::SoundFile(SoundFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      wavWriter_(std::move(other.wavWriter_)),
      path_(std::move(other.path_)),
      sampleRate_(other.sampleRate_),
      channels_(other.channels_),
      frames_(other.frames_) {}

SoundFile::~SoundFile() {
    if (handle_) sf_close(handle_);
}

SoundFile SoundFile::openForReading(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &info);
    if (!handle) {
        throw AudioFileError(AudioFileError::Operation::openForReading, path.string(),
                             whyUnreadable(path, sf_strerror(nullptr)));
    }
    if (info.samplerate <= 0 || info.channels <= 0) {
        sf_close(handle);
        throw AudioFileError(AudioFileError::Operation::openForReading, path.string(),
                             whyUnreadable(path, "the file declares no sample rate or no channels"));
    }
    return SoundFile(handle, path.string(), info.samplerate, info.channels, info.frames);
}

SoundFile SoundFile::createFloat(const std::filesystem::path& path, int sampleRate, int channels) {
    if (containerFor(path) == SF_FORMAT_WAV) {
        SoundFile file(nullptr, path.string(), sampleRate, channels, 0);
        file.wavWriter_ = std::make_unique<FloatWAVWriter>(path, sampleRate, channels);
        return file;
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = containerFor(path) | SF_FORMAT_FLOAT;
    SNDFILE* handle = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!handle) throw AudioFileError(AudioFileError::Operation::openForWriting, path.string(), sf_strerror(nullptr));
    return SoundFile(handle, path.string(), sampleRate, channels, 0);
}

int64_t SoundFile::readFrames(float* interleaved, int64_t frames) {
    const sf_count_t n = sf_readf_float(handle_, interleaved, frames);
    if (sf_error(handle_) != SF_ERR_NO_ERROR) {
        throw AudioFileError(AudioFileError::Operation::reading, path_, whyUnreadable(path_, sf_strerror(handle_)));
    }
    return n;
}

void SoundFile::writeFrames(const float* interleaved, int64_t frames) {
    if (wavWriter_) {
        wavWriter_->writeFrames(interleaved, frames);
        frames_ += frames;
        return;
    }
    if (sf_writef_float(handle_, interleaved, frames) != frames) {
        throw AudioFileError(AudioFileError::Operation::writing, path_, sf_strerror(handle_));
    }
    frames_ += frames;
}

void SoundFile::close() {
    if (wavWriter_) {
        auto writer = std::move(wavWriter_);
        writer->close();
        return;
    }
    if (!handle_) return;
    SNDFILE* handle = std::exchange(handle_, nullptr);
    if (sf_close(handle) != 0) {
        throw AudioFileError(AudioFileError::Operation::closing, path_, "the file could not be finalised");
    }
}

}  // namespace wexlo
