// Cost of one measurement snapshot: capture, JSON encoding, write of a temporary file and the
// rename over "snapshot.json", as SIGUSR1 triggers it in the running application.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "NCBarKit/Measurement/RuntimeMeasurement.h"

namespace {

wexlo::RuntimePipelineSnapshot runningRoute(const char* input, const char* output) {
    wexlo::RuntimePipelineSnapshot route;
    route.stateRevision = 12;
    route.pipelineGeneration = 3;
    route.isRunning = true;
    route.desired = {"dfn3", true, std::string(input), "followSystemDefault"};
    wexlo::RuntimePipelineSnapshot::Actual actual;
    actual.engine = "dfn3";
    actual.engineName = "DeepFilterNet3";
    actual.inputDeviceUID = input;
    actual.outputDeviceUID = output;
    actual.usesProcessingThread = true;
    actual.processingThreadID = 4242;
    actual.engineLatencySamples = 960;
    actual.inputConfiguredSampleRate = 44100;
    actual.outputConfiguredSampleRate = 48000;
    actual.inputDeviceBufferFrames = 512;
    actual.outputDeviceBufferFrames = 480;
    actual.converterLatencyMilliseconds = 0.9;
    route.actual = actual;
    route.stats = wexlo::RuntimePipelineSnapshot::Stats{};
    route.stats->renderFrames = 1 << 24;
    return route;
}

void BM_PublishSnapshot(benchmark::State& state) {
    char pattern[] = "/tmp/wexlo-snapshot-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string dir = std::string(pattern) + "/m";
    wexlo::RuntimeMeasurementState captured;
    captured.mode = "performance";
    captured.processingDeadlineMs = 2.0;
    captured.send = runningRoute("desk-mic", "WexloAppIO");
    captured.recv = runningRoute("WexloAppIO", "phones");
    wexlo::RuntimeMeasurement measurement(
        dir, [&] { return captured; }, wexlo::RuntimeMeasurementBuild::current());
    for (auto _ : state) measurement.publish();
    state.counters["sequence"] = static_cast<double>(measurement.sequence());
    std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_PublishSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
