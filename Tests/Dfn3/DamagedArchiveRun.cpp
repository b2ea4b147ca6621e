// Seeded run of damaged model archives through the engine adapter, one child process per case.
//
//   dfn3_damaged_archives [--seed N] [--per-kind K] [--keep DIR]   run the cases, report, exit 1 on a fault
//   dfn3_damaged_archives --one PATH                                 (child) load PATH and process a signal
//
// A case passes when its child refuses the archive with the adapter's error, or accepts it and
// produces finite, audible output; it fails on a crash, a sanitizer report, a hang over 10 s, a
// peak resident size over 1 GiB, or an accepted archive whose output is not finite or silent.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <onnx/onnx_pb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveBuilder.h"
#include "NCCore/Engines/DFN3Suppressor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvel::test::Member;

constexpr int kRefused = 2;
constexpr int kBadOutput = 3;
constexpr int kOtherError = 4;
constexpr double kTimeoutSeconds = 10.0;
constexpr long kMaxRssKiB = 1024L * 1024L;

// ---- child --------------------------------------------------------------------------------------

// Two seconds of speech-like sound (a gliding voiced tone with syllables) in low noise.
std::vector<float> testSignal() {
    std::vector<float> s(96000);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    double phase = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 = 120.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        phase += 2.0 * std::numbers::pi * f0 / 48000.0;
        double v = 0.0;
        for (int k = 1; k <= 20; ++k) v += std::sin(k * phase) / k;
        const double syllable = std::max(0.0, std::sin(2.0 * std::numbers::pi * 3.0 * t));
        s[i] = static_cast<float>(0.05 * v * syllable) + noise(rng);
    }
    return s;
}

int runOne(const std::string& path) {
    try {
        wexlo::DFN3Suppressor engine(path, 100.0f);
        std::vector<float> signal = testSignal();
        float peak = 0.0f;
        for (size_t at = 0; at + 480 <= signal.size(); at += 480) {
            engine.process(signal.data() + at, 480);
            for (size_t i = at; i < at + 480; ++i) {
                if (!std::isfinite(signal[i])) {
                    std::printf("accepted, but the output is not finite\n");
                    return kBadOutput;
                }
                peak = std::max(peak, std::fabs(signal[i]));
            }
        }
        if (peak < std::pow(10.0f, -90.0f / 20.0f)) {
            std::printf("accepted, but the output is silent\n");
            return kBadOutput;
        }
        std::printf("accepted; output peak %.1f dBFS\n", 20.0 * std::log10(peak));
        return 0;
    } catch (const wexlo::DFN3Suppressor::InitError& e) {
        std::printf("%s\n", e.what());
        return kRefused;
    } catch (const std::exception& e) {
        std::printf("unexpected error: %s\n", e.what());
        return kOtherError;
    }
}

// ---- archive surgery ----------------------------------------------------------------------------

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<Member> readMembers(const fs::path& archivePath) {
    std::vector<Member> members;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
        std::fprintf(stderr, "cannot read %s\n", archivePath.c_str());
        std::exit(1);
    }
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        Member m{archive_entry_pathname(e), "", archive_entry_filetype(e) == AE_IFDIR};
        char buf[1 << 16];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
        members.push_back(std::move(m));
    }
    archive_read_free(a);
    return members;
}

Member* memberNamed(std::vector<Member>& members, const std::string& name) {
    for (Member& m : members)
        if (fs::path(m.path).filename() == name) return &m;
    return nullptr;
}

std::string setConfigValue(const std::string& config, const std::string& key, const std::string& value) {
    std::istringstream in(config);
    std::string line, out;
    bool done = false;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (!done && eq != std::string::npos) {
            std::string k = line.substr(0, eq);
            while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
            if (k == key) {
                line = key + " = " + value;
                done = true;
            }
        }
        out += line + "\n";
    }
    if (!done) {
        // Keys the small archive does not carry go where the engine looks for them first.
        const auto at = out.find("[df]\n");
        out.insert(at == std::string::npos ? out.size() : at + 5, key + " = " + value + "\n");
    }
    return out;
}

// Rewrites one graph; false when it does not parse (the archive is left as it was).
bool editGraph(Member& m, const std::function<bool(onnx::ModelProto&)>& edit) {
    onnx::ModelProto model;
    if (!model.ParseFromString(m.content)) return false;
    if (!edit(model)) return false;
    m.content = model.SerializeAsString();
    return true;
}

void fillInitializers(onnx::ModelProto& model, float value) {
    for (auto& t : *model.mutable_graph()->mutable_initializer()) {
        if (t.data_type() != onnx::TensorProto::FLOAT) continue;
        if (t.has_raw_data()) {
            std::string raw = t.raw_data();
            for (size_t i = 0; i + 4 <= raw.size(); i += 4) std::memcpy(raw.data() + i, &value, 4);
            t.set_raw_data(raw);
        } else {
            for (int i = 0; i < t.float_data_size(); ++i) t.set_float_data(i, value);
        }
    }
}

// ---- cases --------------------------------------------------------------------------------------

struct Case {
    std::string kind;
    std::string description;
    std::function<void(const fs::path&)> write;
};

struct Generator {
    std::mt19937_64 rng;
    std::string baseBytes;
    std::vector<Member> base;
    const std::vector<std::string> graphs{"enc.onnx", "erb_dec.onnx", "df_dec.onnx"};

    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }

    std::string flipBytes(std::string bytes, size_t from, int count, std::string& where) {
        for (int i = 0; i < count; ++i) {
            const size_t at = from + below(bytes.size() - from);
            const auto bit = static_cast<unsigned char>(1u << below(8));
            bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ bit);
            where += (i ? "," : "") + std::to_string(at);
        }
        return bytes;
    }

    Case gzipFlip() {
        std::string where;
        const int count = 1 + static_cast<int>(below(8));
        std::string bytes = flipBytes(baseBytes, 0, count, where);
        return {"gzip byte flips", std::to_string(count) + " bit flips at " + where,
                [bytes](const fs::path& p) { writeFile(p, bytes); }};
    }

    Case memberFlip() {
        std::vector<Member> members = base;
        Member& m = members[below(members.size())];
        if (m.content.empty()) return memberFlip();
        std::string where;
        const int count = 1 + static_cast<int>(below(16));
        m.content = flipBytes(m.content, 0, count, where);
        return {"member byte flips", m.path + ": " + std::to_string(count) + " bit flips at " + where,
                [members](const fs::path& p) { writeFile(p, korvel::test::build_archive(members)); }};
    }

    Case truncateArchive() {
        const size_t cut = below(baseBytes.size());
        std::string bytes = baseBytes.substr(0, cut);
        return {"archive truncations", "cut at " + std::to_string(cut) + " of " + std::to_string(baseBytes.size()),
                [bytes](const fs::path& p) { writeFile(p, bytes); }};
    }

    Case truncateMember() {
        std::vector<Member> members = base;
        Member& m = members[below(members.size())];
        const size_t cut = below(m.content.size() + 1);
        const std::string what = m.path + " cut to " + std::to_string(cut) + " of " + std::to_string(m.content.size());
        m.content.resize(cut);
        return {"member truncations", what,
                [members](const fs::path& p) { writeFile(p, korvel::test::build_archive(members)); }};
    }

    Case hugeDeclared() {
        const std::uint64_t sizes[] = {257ull << 20, 3ull << 30, 1ull << 40, 1ull << 62,
                                       std::numeric_limits<std::int64_t>::max()};
        const std::uint64_t size = sizes[below(std::size(sizes))];
        std::vector<std::string> names = graphs;
        names.insert(names.end(), {"config.ini", "version.txt", "junk.bin"});
        const std::string name = names[below(names.size())];
        // The members before it are intact, so the reader gets as far as the lie.
        std::vector<korvel::test::BigMember> members;
        for (const Member& m : base)
            if (!m.directory && fs::path(m.path).filename() != name)
                members.push_back(korvel::test::filled(m.path, m.content, 0));
        members.insert(members.begin() + static_cast<long>(below(members.size() + 1)),
                       korvel::test::lying(name, "x", size));
        return {"huge declared sizes", name + " declares " + std::to_string(size) + " bytes",
                [members](const fs::path& p) { korvel::test::write_big_archive(p, members); }};
    }

    // Gzip bombs: members that really unpack to hundreds of megabytes, made as they are written.
    Case hugeReal(size_t variant) {
        std::vector<korvel::test::BigMember> members;
        std::string what;
        for (const Member& m : base) {
            if (m.directory) continue;
            const std::string name = fs::path(m.path).filename();
            std::uint64_t zeros = 0;
            if (variant % 3 == 0 && name == "enc.onnx") zeros = 300ull << 20;  // over the member limit
            if (variant % 3 == 1 && name != "config.ini" && name != "version.txt")
                zeros = 200ull << 20;                                          // over the total
            if (variant % 3 == 2 && name == "config.ini") zeros = 2ull << 20;  // a config.ini of 2 MiB
            if (zeros) what += name + " +" + std::to_string(zeros >> 20) + " MiB of zeros ";
            members.push_back(korvel::test::filled(m.path, m.content, zeros));
        }
        return {"huge unpacked sizes", what,
                [members](const fs::path& p) { korvel::test::write_big_archive(p, members); }};
    }

    Case outOfRange() {
        static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
            {"norm_tau", {"-1", "0", "1e30", "1e-30", "61"}},
            {"norm_alpha", {"1", "-0.1", "2", "0.999999999"}},
            {"min_nb_erb_freqs", {"0", "481", "100"}},
            {"fft_size", {"2147483648", "0", "8", "961", "18446744073709551615"}},
            {"hop_size", {"0", "481", "4294967296"}},
            {"sr", {"0", "44100", "4294967297"}},
            {"nb_erb", {"0", "3", "482", "100000"}},
            {"nb_df", {"0", "482", "9999999999"}},
            {"df_order", {"0", "65", "1000000"}},
            {"df_lookahead", {"65", "4294967296"}},
            {"conv_lookahead", {"65", "100000"}},
            {"conv_ch", {"0", "5000", "18446744073709551615"}},
        };
        const auto& [key, values] = table[below(table.size())];
        const std::string value = values[below(values.size())];
        std::vector<Member> members = base;
        Member* config = memberNamed(members, "config.ini");
        config->content = setConfigValue(config->content, key, value);
        return {"out-of-range values", key + " = " + value,
                [members](const fs::path& p) { writeFile(p, korvel::test::build_archive(members)); }};
    }

    // Weights that load but are numerically broken: NaN, infinite, zero or huge everywhere in one graph.
    Case brokenWeights() {
        const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f,
                                1e30f, -1e30f};
        const float value = values[below(std::size(values))];
        std::vector<Member> members = base;
        const std::string name = graphs[below(graphs.size())];
        editGraph(*memberNamed(members, name), [value](onnx::ModelProto& model) {
            fillInitializers(model, value);
            return true;
        });
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
        return {"broken weights", name + ": every weight " + text,
                [members](const fs::path& p) { writeFile(p, korvel::test::build_archive(members)); }};
    }

    // One attribute of one node made absurd, or a stale one added.
    Case absurdAttribute() {
        std::vector<Member> members = base;
        const std::string name = graphs[below(graphs.size())];
        std::string what = name + ": ";
        const std::int64_t values[] = {std::int64_t{1} << 62,
                                       -1,
                                       0,
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min(),
                                       4097,
                                       99};
        editGraph(*memberNamed(members, name), [&](onnx::ModelProto& model) {
            auto& graph = *model.mutable_graph();
            std::vector<std::pair<int, int>> ints;  // (node, attribute) holding integers
            for (int n = 0; n < graph.node_size(); ++n)
                for (int a = 0; a < graph.node(n).attribute_size(); ++a) {
                    const auto& attr = graph.node(n).attribute(a);
                    if (attr.type() == onnx::AttributeProto::INTS || attr.type() == onnx::AttributeProto::INT)
                        ints.emplace_back(n, a);
                }
            if (ints.empty() || below(4) == 0) {
                // A stale axes attribute on the first node that could have had one.
                for (auto& node : *graph.mutable_node()) {
                    if (node.op_type() != "Squeeze" && node.op_type() != "Unsqueeze" && node.op_type() != "ReduceMean")
                        continue;
                    auto* attr = node.add_attribute();
                    attr->set_name("axes");
                    attr->set_type(onnx::AttributeProto::INTS);
                    attr->add_ints(7);
                    what += node.name() + " (" + node.op_type() + ") gains axes [7]";
                    return true;
                }
                if (ints.empty()) return false;
            }
            const auto [n, a] = ints[below(ints.size())];
            auto& attr = *graph.mutable_node(n)->mutable_attribute(a);
            const std::int64_t v = values[below(std::size(values))];
            if (attr.type() == onnx::AttributeProto::INT) {
                attr.set_i(v);
            } else if (attr.ints_size() > 0) {
                attr.set_ints(static_cast<int>(below(static_cast<size_t>(attr.ints_size()))), v);
            } else {
                attr.add_ints(v);
            }
            what += graph.node(n).name() + " (" + graph.node(n).op_type() + ") " + attr.name() + " gets " +
                    std::to_string(v);
            return true;
        });
        return {"absurd attributes", what,
                [members](const fs::path& p) { writeFile(p, korvel::test::build_archive(members)); }};
    }
};

// ---- parent -------------------------------------------------------------------------------------

struct Outcome {
    bool passed = false;
    std::string verdict;
    double seconds = 0.0;
    long rssKiB = 0;
    std::string output;
};

Outcome runChild(const std::string& self, const fs::path& archive, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args{self, "--one", archive.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return {false, "could not start the child", 0, 0, ""};
    }
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    rusage usage{};
    bool timedOut = false;
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!timedOut && elapsed > kTimeoutSeconds) {
            ::kill(pid, SIGKILL);
            timedOut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.rssKiB = usage.ru_maxrss;
    o.output = readFile(log);
    while (!o.output.empty() && o.output.back() == '\n') o.output.pop_back();
    if (timedOut) {
        o.verdict = "hang: killed after 10 s";
    } else if (WIFSIGNALED(status)) {
        o.verdict = "crash: signal " + std::to_string(WTERMSIG(status));
    } else if (o.rssKiB > kMaxRssKiB) {
        o.verdict = "peak resident size " + std::to_string(o.rssKiB >> 10) + " MiB";
    } else if (WEXITSTATUS(status) == 0) {
        o.passed = true;
        o.verdict = "accepted";
    } else if (WEXITSTATUS(status) == kRefused) {
        o.passed = true;
        o.verdict = "refused";
    } else if (WEXITSTATUS(status) == kBadOutput) {
        o.verdict = "accepted with bad output";
    } else if (WEXITSTATUS(status) == kOtherError) {
        o.verdict = "refused outside the adapter's errors";
    } else {
        o.verdict = "exit " + std::to_string(WEXITSTATUS(status));
    }
    return o;
}

int runAll(const std::string& self, std::uint64_t seed, size_t perKind, const fs::path& keep) {
    const fs::path basePath = fs::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel/dfn3_small.tar.gz";
    Generator gen{std::mt19937_64(seed), readFile(basePath), readMembers(basePath)};

    std::vector<Case> cases;
    cases.push_back({"intact", "the archive as it is", [&](const fs::path& p) { writeFile(p, gen.baseBytes); }});
    for (size_t i = 0; i < perKind; ++i) {
        cases.push_back(gen.gzipFlip());
        cases.push_back(gen.memberFlip());
        cases.push_back(gen.truncateArchive());
        cases.push_back(gen.truncateMember());
        cases.push_back(gen.hugeDeclared());
        cases.push_back(gen.outOfRange());
        cases.push_back(gen.brokenWeights());
        cases.push_back(gen.absurdAttribute());
    }
    for (size_t i = 0; i < 3; ++i) cases.push_back(gen.hugeReal(i));

    const fs::path dir =
        keep.empty() ? fs::temp_directory_path() / ("wexlo-damaged-" + std::to_string(::getpid())) : keep;
    fs::create_directories(dir);
    struct Tally {
        int cases = 0, accepted = 0, refused = 0, failed = 0;
        double slowest = 0.0;
        long rss = 0;
    };
    std::map<std::string, Tally> tally;
    std::vector<std::string> kindsInOrder;
    int failures = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path archive = dir / ("case-" + std::to_string(i) + ".tar.gz");
        c.write(archive);
        const Outcome o = runChild(self, archive, dir / ("case-" + std::to_string(i) + ".log"));
        if (!tally.count(c.kind)) kindsInOrder.push_back(c.kind);
        Tally& t = tally[c.kind];
        ++t.cases;
        t.slowest = std::max(t.slowest, o.seconds);
        t.rss = std::max(t.rss, o.rssKiB);
        if (!o.passed) {
            ++t.failed;
            ++failures;
            std::printf("FAIL case %zu [%s] %s: %s\n  %s\n", i, c.kind.c_str(), c.description.c_str(),
                        o.verdict.c_str(), o.output.c_str());
        } else {
            (o.verdict == "accepted" ? t.accepted : t.refused)++;
            const auto lastLine =
                o.output.substr(o.output.rfind('\n') == std::string::npos ? 0 : o.output.rfind('\n') + 1);
            std::printf("ok   case %zu [%s] %s: %s (%.2f s, %ld MiB)\n  %s\n", i, c.kind.c_str(), c.description.c_str(),
                        o.verdict.c_str(), o.seconds, o.rssKiB >> 10, lastLine.c_str());
        }
        if (keep.empty()) fs::remove(archive);
        std::fflush(stdout);
    }
    if (keep.empty()) fs::remove_all(dir);

    std::printf("\nseed %llu, %zu cases\n", static_cast<unsigned long long>(seed), cases.size());
    std::printf("%-22s %6s %9s %8s %7s %10s %12s\n", "kind", "cases", "accepted", "refused", "failed", "slowest s",
                "peak RSS MiB");
    for (const auto& kind : kindsInOrder) {
        const Tally& t = tally[kind];
        std::printf("%-22s %6d %9d %8d %7d %10.2f %12ld\n", kind.c_str(), t.cases, t.accepted, t.refused, t.failed,
                    t.slowest, t.rss >> 10);
    }
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    size_t perKind = 12;
    fs::path keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--one" && i + 1 < argc) return runOne(argv[i + 1]);
        if (a == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--per-kind" && i + 1 < argc)
            perKind = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--seed N] [--per-kind K] [--keep DIR] | --one PATH\n", argv[0]);
            return 64;
        }
    }
    return runAll("/proc/self/exe", seed, perKind, keep);
}
