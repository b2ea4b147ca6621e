#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wexlo {

// What is wrong with a RIFF/RF64 WAV file that libsndfile refused, in words, when the header
// shows it; nothing when the header looks sound (libsndfile's own text then stands).
std::optional<std::string> diagnoseWAVHeader(const std::filesystem::path& path);

}  // namespace wexlo
