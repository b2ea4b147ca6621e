#include "NCCore/Offline/AudioFileError.h"

namespace wexlo {

namespace {
std::string describe(AudioFileError::Operation operation, const std::string& path, const std::string& detail) {
    const char* what = "";
    switch (operation) {
        case AudioFileError::Operation::openForReading:
            what = "Cannot open audio file for reading";
            break;
        case AudioFileError::Operation::openForWriting:
            what = "Cannot create audio file";
            break;
        case AudioFileError::Operation::reading:
            what = "Cannot read audio file";
            break;
        case AudioFileError::Operation::writing:
            what = "Cannot write audio file";
            break;
        case AudioFileError::Operation::closing:
            what = "Cannot finish audio file";
            break;
    }
    return std::string(what) + " " + path + ": " + detail;
}
}  // namespace

AudioFileError::AudioFileError(Operation operation, std::string path, std::string detail)
    : std::runtime_error(describe(operation, path, detail)),
      operation_(operation),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

}  // namespace wexlo
