// wexlo-harness play-record: plays a clip into a node and records ports of others through one
// realtime PipeWire filter, sample by sample on the graph's positions.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wexlo-harness/PlayRecord.h"

namespace {

const char* const kUsage =
    "usage: wexlo-harness play-record --play-to NODE[:PORT] --record NODE:PORT [--record NODE:PORT ...]\n"
    "                                 [--tail SECONDS] [--timeout SECONDS] CLIP.wav OUT.wav";

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "wexlo-harness: %s\n", message.c_str());
    std::exit(1);
}

wexlo::harness::PortRef portRef(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {text, ""};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

double seconds(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0.0) || value > 3600.0) fail(std::string("not a duration: ") + text);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "play-record") fail(kUsage);
    wexlo::harness::PlayRecordOptions options;
    std::vector<std::string> files;
    double tail = 1.0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--play-to" && hasValue) {
            options.playTo = portRef(argv[++i]);
        } else if (arg == "--record" && hasValue) {
            options.record.push_back(portRef(argv[++i]));
        } else if (arg == "--tail" && hasValue) {
            tail = seconds(argv[++i]);
        } else if (arg == "--timeout" && hasValue) {
            options.timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds(argv[++i]) * 1000.0));
        } else if (!arg.empty() && arg[0] != '-') {
            files.push_back(arg);
        } else {
            fail(kUsage);
        }
    }
    if (files.size() != 2 || options.playTo.node.empty() || options.record.empty()) fail(kUsage);

    SF_INFO info{};
    SNDFILE* clip = sf_open(files[0].c_str(), SFM_READ, &info);
    if (clip == nullptr) fail(files[0] + ": " + sf_strerror(nullptr));
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t read = sf_readf_float(clip, frames.data(), info.frames);
    sf_close(clip);
    options.clip.resize(static_cast<size_t>(read));
    for (sf_count_t i = 0; i < read; ++i)
        options.clip[static_cast<size_t>(i)] = frames[static_cast<size_t>(i * info.channels)];
    options.clipRate = info.samplerate;
    options.tailFrames = static_cast<int64_t>(tail * info.samplerate);

    const wexlo::harness::PlayRecordResult result = wexlo::harness::playAndRecord(options);
    if (!result.error.empty()) fail(result.error);

    const size_t channels = result.channels.size();
    const size_t length = result.channels[0].size();
    std::vector<float> interleaved(length * channels);
    for (size_t c = 0; c < channels; ++c) {
        for (size_t i = 0; i < length; ++i) interleaved[i * channels + c] = result.channels[c][i];
    }
    SF_INFO outInfo{};
    outInfo.samplerate = info.samplerate;
    outInfo.channels = static_cast<int>(channels);
    outInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(files[1].c_str(), SFM_WRITE, &outInfo);
    if (out == nullptr) fail(files[1] + ": " + sf_strerror(nullptr));
    sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t written = sf_writef_float(out, interleaved.data(), static_cast<sf_count_t>(length));
    sf_close(out);
    if (written != static_cast<sf_count_t>(length)) fail(files[1] + ": the recording could not be written whole");
    std::printf(
        "harness: %.2f s played and %.2f s recorded on graph positions from %llu; the harness itself "
        "skipped %lld graph positions, lost %lld cycles and woke late %lld times\n",
        static_cast<double>(read) / info.samplerate, static_cast<double>(length) / info.samplerate,
        static_cast<unsigned long long>(result.startPosition), static_cast<long long>(result.skippedPositions),
        static_cast<long long>(result.lostCycles), static_cast<long long>(result.lateCycles));
    return 0;
}
