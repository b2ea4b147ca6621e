#include "ArchiveBuilder.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace korvel::test {
namespace {

la_ssize_t append_to_string(archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

void check(int status, archive* a) {
    if (status < ARCHIVE_WARN) {
        throw std::runtime_error(archive_error_string(a) != nullptr ? archive_error_string(a) : "archive error");
    }
}

std::string write_with(const std::vector<Member>& members, bool gzip, bool raw) {
    std::string out;
    archive* a = archive_write_new();
    if (gzip) {
        check(archive_write_add_filter_gzip(a), a);
    }
    if (raw) {
        check(archive_write_set_format_raw(a), a);
    } else {
        check(archive_write_set_format_ustar(a), a);
    }
    check(archive_write_set_bytes_in_last_block(a, 1), a);
    check(archive_write_open(a, &out, nullptr, append_to_string, nullptr), a);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_filetype(e, m.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, m.directory ? 0755 : 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.directory ? 0 : m.content.size()));
        check(archive_write_header(a, e), a);
        if (!m.directory && !m.content.empty()) {
            if (archive_write_data(a, m.content.data(), m.content.size()) < 0) {
                throw std::runtime_error("archive_write_data failed");
            }
        }
        archive_entry_free(e);
    }
    check(archive_write_close(a), a);
    archive_write_free(a);
    return out;
}

}  // namespace

std::string build_archive(const std::vector<Member>& members, Compression compression) {
    return write_with(members, compression == Compression::gzip, false);
}

std::string gzip_bytes(const std::string& data) { return write_with({Member{"data", data}}, true, true); }

namespace {

class GzipFile {
public:
    explicit GzipFile(const std::filesystem::path& file) : out_(file, std::ios::binary) {
        if (!out_ || deflateInit2(&z_, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("cannot start " + file.string());
        }
    }
    ~GzipFile() { deflateEnd(&z_); }

    void write(const char* data, std::size_t size) { pump(data, size, Z_NO_FLUSH); }
    void zeros(std::uint64_t count) {
        static const std::array<char, 1 << 20> block{};
        while (count > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, block.size()));
            write(block.data(), n);
            count -= n;
        }
    }
    void finish() {
        pump(nullptr, 0, Z_FINISH);
        out_.flush();
        if (!out_) throw std::runtime_error("cannot write the archive");
    }

private:
    void pump(const char* data, std::size_t size, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        std::array<char, 1 << 16> buffer;
        int status = Z_OK;
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z_.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&z_, flush);
            out_.write(buffer.data(), static_cast<std::streamsize>(buffer.size() - z_.avail_out));
        } while (z_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }

    std::ofstream out_;
    z_stream z_{};
};

// A ustar header; sizes beyond the 11 octal digits use the base-256 form, as GNU tar does.
std::array<char, 512> tar_header(const std::string& path, std::uint64_t size) {
    std::array<char, 512> h{};
    std::memcpy(h.data(), path.data(), std::min<std::size_t>(path.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    if (size < (1ull << 33)) {
        std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    } else {
        h[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h;
}

}  // namespace

void write_big_archive(const std::filesystem::path& file, const std::vector<BigMember>& members) {
    GzipFile gz(file);
    for (const BigMember& m : members) {
        const std::uint64_t actual = m.content.size() + m.zeros;
        const std::uint64_t size = m.declared.value_or(actual);
        const auto header = tar_header(m.path, size);
        gz.write(header.data(), header.size());
        const std::uint64_t body = m.short_data ? actual : size;
        const std::size_t text = static_cast<std::size_t>(std::min<std::uint64_t>(m.content.size(), body));
        gz.write(m.content.data(), text);
        gz.zeros(body - text);
        if (m.short_data) break;
        gz.zeros((512 - size % 512) % 512);
    }
    if (members.empty() || !members.back().short_data) gz.zeros(1024);
    gz.finish();
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("korvel-params-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::string model_config() {
    return "[deepfilternet]\n"
           "conv_lookahead = 2\n"
           "conv_ch = 16\n"
           "df_order = 3\n"
           "\n"
           "[df]\n"
           "sr = 48000\n"
           "fft_size = 960\n"
           "hop_size = 480\n"
           "nb_erb = 32\n"
           "nb_df = 96\n"
           "min_nb_erb_freqs = 2\n"
           "df_order = 5\n"
           "df_lookahead = 2\n"
           "norm_tau = 1\n"
           "\n"
           "[train]\n"
           "model = deepfilternet3\n";
}

std::vector<Member> model_members(const std::string& dir) {
    std::vector<Member> members;
    const std::string prefix = dir.empty() ? "" : dir + "/";
    if (!dir.empty()) {
        members.push_back({prefix, "", true});
    }
    members.push_back({prefix + "enc.onnx", std::string("\x08\x07onnx-enc\0bytes", 16)});
    members.push_back({prefix + "erb_dec.onnx", "erb-decoder-graph"});
    members.push_back({prefix + "df_dec.onnx", "df-decoder-graph"});
    members.push_back({prefix + "config.ini", model_config()});
    members.push_back({prefix + "version.txt", "DeepFilterNet3 test 1\n"});
    return members;
}

}  // namespace korvel::test
