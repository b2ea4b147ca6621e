#include "korvel/DfParams.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "korvel/Log.h"
#include "params/Utf8.h"

namespace korvel {
namespace {

constexpr std::string_view target = "korvel::params";
constexpr std::size_t read_block = 32 * 1024;

std::string message_for(DfParamsError::Kind kind, const std::string& detail) {
    using Kind = DfParamsError::Kind;
    switch (kind) {
        case Kind::open_failed:
            return "Could not open model tar file.";
        case Kind::extract_failed:
            return "Could not extract models from tar file.";
        case Kind::entry_failed:
            return "Could not open model tar entry.";
        case Kind::read_failed:
            return detail.empty() ? "Could not read model tar entry." : detail;
        case Kind::config_failed:
            return "Could not load config from tar file.";
        case Kind::version_unreadable:
            return "Could not read version.txt";
        case Kind::path_undecodable:
            return "Could not decode model tar entry path";
        case Kind::too_large:
            return detail;
    }
    return "Could not load model tar file.";
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

struct ArchiveDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "";
}

std::string quoted(std::string_view text);

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Bytes unpacked so far across the archive, checked against both limits as data arrives.
struct Budget {
    std::uint64_t total = 0;

    void check(std::string_view path, std::uint64_t member_bytes, std::uint64_t member_limit) const {
        if (member_bytes > member_limit) {
            throw DfParamsError(DfParamsError::Kind::too_large,
                                "Model tar entry " + quoted(path) + " unpacks to more than " + mib(member_limit));
        }
        if (total + member_bytes > max_total_bytes) {
            throw DfParamsError(
                DfParamsError::Kind::too_large,
                "Model tar file unpacks to more than " + mib(max_total_bytes) + " (at " + quoted(path) + ")");
        }
    }
};

// Reads the current entry to its end, appending to `out`. False on a read error. The declared
// size is refused up front; the count is checked again per block, since a header can lie.
std::uint64_t declared_size(archive_entry* entry) {
    return archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0
               ? static_cast<std::uint64_t>(archive_entry_size(entry))
               : 0;
}

template <typename Container>
bool read_entry(archive* a, archive_entry* entry, std::string_view path, Budget& budget, std::uint64_t limit,
                Container& out) {
    budget.check(path, declared_size(entry), limit);
    std::array<char, read_block> block;
    std::uint64_t read = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block.data(), block.size());
        if (n == 0) {
            budget.total += read;
            return true;
        }
        if (n < 0) {
            return false;
        }
        read += static_cast<std::uint64_t>(n);
        budget.check(path, read, limit);
        out.insert(out.end(), block.data(), block.data() + n);
    }
}

std::string_view final_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

DfParamsError::DfParamsError(Kind kind, std::string detail)
    : std::runtime_error(message_for(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

DfParams::DfParams(const std::filesystem::path& archive_path) {
    using Kind = DfParamsError::Kind;

    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw DfParamsError(Kind::open_failed, std::strerror(errno));
    }
    const FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw DfParamsError(Kind::open_failed, std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        throw DfParamsError(Kind::open_failed, std::strerror(EISDIR));
    }

    ArchivePtr reader(archive_read_new());
    if (!reader) {
        throw DfParamsError(Kind::extract_failed, "out of memory");
    }
    archive* a = reader.get();
    if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_format_tar(a) != ARCHIVE_OK) {
        throw DfParamsError(Kind::extract_failed, archive_error(a));
    }
    // libarchive already decodes the first header while opening, so a failure here is about
    // the data (not gzip, not tar, damaged): the first entry cannot be read.
    if (archive_read_open_fd(a, fd, read_block) != ARCHIVE_OK) {
        throw DfParamsError(Kind::entry_failed, archive_error(a));
    }

    DfParams loaded;  // becomes *this only once the whole archive has been read
    bool checked_gzip = false;
    Budget budget;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        // A damaged header comes back as ARCHIVE_RETRY with an empty entry: a failure too.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN && status != ARCHIVE_EOF) {
            throw DfParamsError(Kind::entry_failed, archive_error(a));
        }
        if (!checked_gzip) {
            // A plain tar would read fine, but the model file is defined as gzip data.
            if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
                throw DfParamsError(Kind::entry_failed, "not gzip data");
            }
            checked_gzip = true;
        }
        if (status == ARCHIVE_EOF) {
            break;
        }

        const char* raw_path = archive_entry_pathname(entry);
        if (raw_path == nullptr || !detail::is_valid_utf8(raw_path)) {
            throw DfParamsError(Kind::path_undecodable, "");
        }
        const std::string_view path(raw_path);
        const std::string_view name = final_component(path);

        std::vector<std::uint8_t>* graph = nullptr;
        if (name == "enc.onnx") {
            graph = &loaded.enc;
        } else if (name == "erb_dec.onnx") {
            graph = &loaded.erb_dec;
        } else if (name == "df_dec.onnx") {
            graph = &loaded.df_dec;
        }

        if (graph != nullptr) {
            if (!read_entry(a, entry, path, budget, max_member_bytes, *graph)) {
                throw DfParamsError(Kind::read_failed, archive_error(a));
            }
        } else if (name == "config.ini") {
            std::string text;
            if (!read_entry(a, entry, path, budget, max_text_member_bytes, text)) {
                throw DfParamsError(Kind::config_failed, archive_error(a));
            }
            try {
                loaded.config = Ini::parse(text);
            } catch (const IniError& error) {
                throw DfParamsError(Kind::config_failed, error.what());
            }
        } else if (name == "version.txt") {
            std::string text;
            if (!read_entry(a, entry, path, budget, max_text_member_bytes, text)) {
                throw DfParamsError(Kind::version_unreadable, archive_error(a));
            }
            if (!detail::is_valid_utf8(text)) {
                throw DfParamsError(Kind::version_unreadable, "not valid UTF-8");
            }
            KORVEL_LOG(log::Level::info, target, "Loading model with id: " + text);
        } else {
            // Skipping still inflates the data, so a skipped member counts as well.
            budget.check(path, declared_size(entry), max_member_bytes);
            budget.total += declared_size(entry);
            KORVEL_LOG(log::Level::warn, target, "Found non-matching item in model tar file: " + quoted(path));
        }
    }
    *this = std::move(loaded);
}

}  // namespace korvel
