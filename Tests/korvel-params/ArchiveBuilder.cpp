#include "ArchiveBuilder.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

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

std::string gzip_bytes(const std::string& data) {
    return write_with({Member{"data", data}}, true, true);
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
