#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::test {

struct Member {
    std::string path;
    std::string content;
    bool directory = false;
};

enum class Compression { gzip, none };

// A ustar archive of `members` in order, gzip-compressed unless asked otherwise.
std::string build_archive(const std::vector<Member>& members, Compression compression = Compression::gzip);
std::string gzip_bytes(const std::string& data);

// A member whose data may be far larger than memory: `content`, then `zeros` zero bytes. The
// header declares `declared` bytes when set (the data is cut or zero-padded to match unless
// `short_data`, which stops the archive after the data given, as a lying header would).
struct BigMember {
    std::string path;
    std::string content;
    std::uint64_t zeros = 0;
    std::optional<std::uint64_t> declared;
    bool short_data = false;
};

inline BigMember filled(std::string path, std::string content, std::uint64_t zeros) {
    return {std::move(path), std::move(content), zeros, std::nullopt, false};
}
// A header that claims `declared` bytes over data that ends after `content`.
inline BigMember lying(std::string path, std::string content, std::uint64_t declared) {
    return {std::move(path), std::move(content), 0, declared, true};
}

// A gzip-compressed ustar archive streamed straight to `file`: the zero runs are compressed as
// they are generated, so gigabyte members cost a few megabytes of disk and a few seconds.
void write_big_archive(const std::filesystem::path& file, const std::vector<BigMember>& members);

// A fresh directory under the system temp directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// The members of a usable model archive, optionally below `dir`.
std::vector<Member> model_members(const std::string& dir = "");
std::string model_config();

}  // namespace korvel::test
