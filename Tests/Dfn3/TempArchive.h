#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// A scratch directory that builds small .tar.gz archives from in-memory members.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wexlo-dfn3-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path writeFile(const std::string& relative, const std::string& content) const {
        std::filesystem::path p = path_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // Packs the members (relative path, content) into <dir>/<name> with gzip compression.
    std::string archive(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& members) const {
        std::filesystem::path staging = path_ / (name + ".staging");
        std::filesystem::create_directories(staging);
        std::vector<std::string> args{"/usr/bin/tar", "-czf", (path_ / name).string(), "-C", staging.string(), "--"};
        for (const auto& [relative, content] : members) {
            std::filesystem::path p = staging / relative;
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
            args.push_back(relative);
        }
        runOrDie(args);
        return (path_ / name).string();
    }

private:
    static void runOrDie(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    }

    std::filesystem::path path_;
};

// A config.ini accepted by the adapter's checks (values of the DeepFilterNet3 family).
inline std::string dfn3ConfigINI(const std::string& dfExtra = "", const std::string& dfnExtra = "",
                                 const std::string& hop = "480", const std::string& sr = "48000") {
    return "[train]\nmodel = deepfilternet3\n\n[df]\nsr = " + sr + "\nfft_size = 960\nhop_size = " + hop +
           "\nnb_erb = 32\nnb_df = 96\nnorm_tau = 1\nmin_nb_erb_freqs = 2\ndf_order = 5\n" + dfExtra +
           "\n[deepfilternet]\nconv_lookahead = 2\nconv_ch = 16\ndf_lookahead = 2\n" + dfnExtra;
}
