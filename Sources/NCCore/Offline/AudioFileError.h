#pragma once

#include <stdexcept>
#include <string>

namespace wexlo {

// A failure of the audio-file layer (libsndfile), passed to the caller unchanged.
class AudioFileError : public std::runtime_error {
public:
    enum class Operation { openForReading, openForWriting, reading, writing, closing };

    AudioFileError(Operation operation, std::string path, std::string detail);

    Operation operation() const { return operation_; }
    const std::string& path() const { return path_; }
    const std::string& detail() const { return detail_; }

private:
    Operation operation_;
    std::string path_;
    std::string detail_;
};

}  // namespace wexlo
