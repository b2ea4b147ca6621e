#pragma once

#include <filesystem>
#include <string>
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
