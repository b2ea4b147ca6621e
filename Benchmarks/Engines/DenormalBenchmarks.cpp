// What denormal input costs the engines, with the thread's float mode as it was before the
// engine threads flushed denormals and as the processing thread, the render loop and the offline
// processor now set it. Engine CPU time per 480-sample frame (thread CPU time), the four
// configurations interleaved repetition by repetition so that load from other processes falls on
// all of them alike; the median repetition is reported. Target: denormal input within 1.5 times
// the time of ordinary noise, with flushing on.
//
//   denormal_bench [--dfn3-model PATH] [--repetitions N]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "NCCore/Engines/DFN3Suppressor.h"
#include "NCCore/Engines/RNNoiseSuppressor.h"
#include "NCCore/Support/DenormalMode.h"

namespace {

constexpr int kFrames = 100;  // one second per repetition and configuration

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Input {
    const char* name;
    std::vector<float> samples;
};

std::vector<Input> inputs() {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.03f);  // about -30 dBFS
    std::uniform_real_distribution<float> tiny(std::numeric_limits<float>::denorm_min(),
                                               std::numeric_limits<float>::min());
    std::vector<float> ordinary(kFrames * 480), denormal(kFrames * 480), mixed(kFrames * 480);
    for (size_t i = 0; i < ordinary.size(); ++i) {
        ordinary[i] = noise(rng);
        const float d = (rng() & 1 ? 1.0f : -1.0f) * tiny(rng);
        denormal[i] = d;
        mixed[i] = i % 2 ? ordinary[i] : d;
    }
    return {{"noise", ordinary}, {"denormal samples", denormal}, {"noise, every other sample denormal", mixed}};
}

using Process = std::function<void(float*)>;

// Median per-frame time of each (input, flush) configuration.
std::vector<std::vector<double>> measure(const std::function<Process()>& makeEngine, const std::vector<Input>& ins,
                                         int repetitions) {
    std::vector<std::vector<std::vector<double>>> runs(ins.size(), std::vector<std::vector<double>>(2));
    for (int r = 0; r < repetitions; ++r) {
        for (size_t i = 0; i < ins.size(); ++i) {
            for (int flush = 0; flush < 2; ++flush) {
                // A fresh engine each time: state left by one input must not colour the next.
                Process process = makeEngine();
                std::optional<wexlo::ScopedDenormalFlush> mode;
                if (flush) mode.emplace();
                std::vector<float> frame(480);
                const double start = threadSeconds();
                for (int f = 0; f < kFrames; ++f) {
                    std::memcpy(frame.data(), ins[i].samples.data() + f * 480, 480 * sizeof(float));
                    process(frame.data());
                }
                runs[i][static_cast<size_t>(flush)].push_back((threadSeconds() - start) / kFrames);
            }
        }
    }
    std::vector<std::vector<double>> medians(ins.size(), std::vector<double>(2));
    for (size_t i = 0; i < ins.size(); ++i)
        for (size_t flush = 0; flush < 2; ++flush) {
            auto v = runs[i][flush];
            std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
            medians[i][flush] = v[v.size() / 2];
        }
    return medians;
}

void report(const char* engine, const std::vector<Input>& ins, const std::vector<std::vector<double>>& m) {
    std::printf("%s, engine time per frame (median):\n", engine);
    std::printf("  %-36s %14s %14s\n", "input", "flush off", "flush on");
    for (size_t i = 0; i < ins.size(); ++i) {
        std::printf("  %-36s %8.1f us %4.2fx %8.1f us %4.2fx\n", ins[i].name, m[i][0] * 1e6, m[i][0] / m[0][0],
                    m[i][1] * 1e6, m[i][1] / m[0][1]);
    }
    double worst = 0.0;
    for (size_t i = 1; i < ins.size(); ++i) worst = std::max(worst, m[i][1] / m[0][1]);
    std::printf("%s: denormal input at most %.2fx ordinary noise with flushing (target <= 1.5x)\n\n", engine, worst);
}

}  // namespace

int main(int argc, char** argv) {
    std::string model = std::string(WEXLO_SOURCE_ROOT) + "/vendor/korvel/models/DeepFilterNet3_onnx.tar.gz";
    int repetitions = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dfn3-model") == 0) model = argv[i + 1];
        if (std::strcmp(argv[i], "--repetitions") == 0) repetitions = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::vector<Input> ins = inputs();

    std::shared_ptr<wexlo::RNNoiseSuppressor> rnnoise;
    report("rnnoise", ins,
           measure(
               [&]() -> Process {
                   rnnoise = std::make_shared<wexlo::RNNoiseSuppressor>();
                   const wexlo::RTProcessor p = rnnoise->rtProcessor();
                   return [p](float* frame) { p.processFunction(p.state, frame, 480); };
               },
               ins, repetitions));

    // Built once and reused: loading takes far longer than the frames measured. Its state carries
    // over between configurations, which only makes the comparison harder on the flush-on side.
    auto dfn3 = std::make_shared<wexlo::DFN3Suppressor>(model, 100.0f);
    report("dfn3", ins,
           measure([&]() -> Process { return [dfn3](float* frame) { dfn3->process(frame, 480); }; }, ins, repetitions));
    return 0;
}
