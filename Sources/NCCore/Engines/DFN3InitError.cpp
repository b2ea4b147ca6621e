#include "NCCore/Engines/DFN3InitError.h"

namespace wexlo {

DFN3InitError::DFN3InitError(Case c, std::string path, std::string reason, int64_t n, const std::string& text)
    : std::runtime_error(text), case_(c), path_(std::move(path)), reason_(std::move(reason)), frameLength_(n) {}

DFN3InitError DFN3InitError::modelNotFound(std::string path) {
    std::string text =
        "DeepFilterNet3 model not found: " + path + "\nRun scripts/build_korvel.sh once (or pass --dfn3-model <path>).";
    return DFN3InitError(Case::modelNotFound, std::move(path), {}, 0, text);
}

DFN3InitError DFN3InitError::invalidModel(std::string path, std::string reason) {
    std::string text = "Not a usable DeepFilterNet model archive (" + path + "): " + reason;
    return DFN3InitError(Case::invalidModel, std::move(path), std::move(reason), 0, text);
}

DFN3InitError DFN3InitError::unsupportedModel(std::string path, std::string reason) {
    std::string text = "DeepFilterNet model " + path + " is unsupported by this pipeline: " + reason;
    return DFN3InitError(Case::unsupportedModel, std::move(path), std::move(reason), 0, text);
}

DFN3InitError DFN3InitError::unexpectedFrameLength(int64_t n) {
    std::string text = "df_get_frame_length() returned " + std::to_string(n) + "; this build expects 480";
    return DFN3InitError(Case::unexpectedFrameLength, {}, {}, n, text);
}

}  // namespace wexlo
