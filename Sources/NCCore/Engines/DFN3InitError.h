#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wexlo {

// Why a DeepFilterNet3 engine could not be built; what() is the text shown to the user.
class DFN3InitError : public std::runtime_error {
public:
    enum class Case { modelNotFound, invalidModel, unsupportedModel, unexpectedFrameLength };

    static DFN3InitError modelNotFound(std::string path);
    static DFN3InitError invalidModel(std::string path, std::string reason);
    static DFN3InitError unsupportedModel(std::string path, std::string reason);
    static DFN3InitError unexpectedFrameLength(int64_t n);

    Case errorCase() const { return case_; }
    // Payload; fields a case does not carry stay empty (or 0).
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    int64_t frameLength() const { return frameLength_; }

private:
    DFN3InitError(Case c, std::string path, std::string reason, int64_t n, const std::string& text);

    Case case_;
    std::string path_;
    std::string reason_;
    int64_t frameLength_;
};

}  // namespace wexlo
