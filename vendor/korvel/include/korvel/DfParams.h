#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/Ini.h"

namespace korvel {

// Failure to unpack a model archive. what() is the exact message of the case; detail() keeps
// the underlying system, archive or INI error text (empty when there is none).
class DfParamsError : public std::runtime_error {
public:
    enum class Kind {
        open_failed,     // "Could not open model tar file."
        extract_failed,  // "Could not extract models from tar file."
        entry_failed,    // "Could not open model tar entry."
        read_failed,     // the archive's read error
        config_failed,   // "Could not load config from tar file."
        // These two are errors rather than process stops: a broken model file must never
        // take the host down.
        version_unreadable,  // "Could not read version.txt"
        path_undecodable,    // "Could not decode model tar entry path"
        too_large,           // "Model tar entry {path} unpacks to more than {limit}" (or the total)
    };

    DfParamsError(Kind kind, std::string detail);
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

// The unpacked model archive: a gzip-compressed tar holding "enc.onnx", "erb_dec.onnx",
// "df_dec.onnx", "config.ini" and "version.txt", matched by the final path component.
// Missing members are not an error here: the fields stay empty.
// Unpacking stops at these, before anything beyond them is read: a few megabytes of gzip can
// claim gigabytes. Real graphs are a few MB and the text members a few hundred bytes.
inline constexpr std::uint64_t max_member_bytes = 256ull << 20;
inline constexpr std::uint64_t max_total_bytes = 512ull << 20;
inline constexpr std::uint64_t max_text_member_bytes = 1ull << 20;

struct DfParams {
    Ini config;
    std::vector<std::uint8_t> enc;
    std::vector<std::uint8_t> erb_dec;
    std::vector<std::uint8_t> df_dec;

    DfParams() = default;
    // Reads the whole archive into memory; throws DfParamsError (never a partial result).
    // Logs the model id (info) and every unexpected member (warn) under "korvel::params".
    explicit DfParams(const std::filesystem::path& archive);
};

}  // namespace korvel
