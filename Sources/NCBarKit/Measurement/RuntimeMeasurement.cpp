#include "NCBarKit/Measurement/RuntimeMeasurement.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <QUuid>
#include <nlohmann/json.hpp>

#include "NCBarKit/MainThread/SignalSource.h"
#include "NCBarKit/Measurement/MeasurementError.h"

extern char** environ;

namespace wexlo {

static_assert(RuntimeMeasurement::snapshotSignal == SIGUSR1);

namespace {

using nlohmann::json;

uint64_t rawMonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Start time in clock ticks since boot: field 22 of /proc/self/stat, counted after the
// command name's closing parenthesis because the name itself may hold spaces.
uint64_t processStartTicks() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) {
        throw MeasurementError::system("read process start identity", errno ? errno : EIO);
    }
    const auto close = line.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : line.substr(close + 1));
    std::string field;
    uint64_t start = 0;
    for (int index = 3; index <= 22 && (fields >> field); ++index) {
        if (index == 22) start = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (start == 0) throw MeasurementError::system("read process start identity", EINVAL);
    return start;
}

template <typename T>
json optional(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json encodeRoute(const RuntimePipelineSnapshot& route) {
    json out = {
        {"stateRevision", route.stateRevision},
        {"pipelineGeneration", route.pipelineGeneration},
        {"isRunning", route.isRunning},
        {"isRecovering", route.isRecovering},
        {"maintenanceStopped", route.maintenanceStopped},
        {"desired",
         {{"engine", route.desired.engine},
          {"suppressionEnabled", route.desired.suppressionEnabled},
          {"selectedDeviceUID", optional(route.desired.selectedDeviceUID)},
          {"selectionPolicy", route.desired.selectionPolicy}}},
        {"actual", nullptr},
        {"stats", nullptr},
    };
    if (route.actual) {
        const auto& a = *route.actual;
        out["actual"] = {
            {"engine", a.engine},
            {"engineName", a.engineName},
            {"inputDeviceUID", a.inputDeviceUID},
            {"outputDeviceUID", a.outputDeviceUID},
            {"isBypassed", a.isBypassed},
            {"usesProcessingThread", a.usesProcessingThread},
            {"processingThreadID", optional(a.processingThreadID)},
            {"engineLatencySamples", a.engineLatencySamples},
            {"inputConfiguredSampleRate", a.inputConfiguredSampleRate},
            {"outputConfiguredSampleRate", a.outputConfiguredSampleRate},
            {"inputDeviceBufferFrames", optional(a.inputDeviceBufferFrames)},
            {"outputDeviceBufferFrames", optional(a.outputDeviceBufferFrames)},
            {"converterLatencyMilliseconds", a.converterLatencyMilliseconds},
            {"primingSamples", a.primingSamples},
        };
    }
    if (route.stats) {
        const auto& s = *route.stats;
        json& stats = out["stats"] = json::object();
#define WEXLO_ENCODE_COUNTER(name, measuredName, initial) stats[#measuredName] = s.measuredName;
        WEXLO_PIPELINE_COUNTERS(WEXLO_ENCODE_COUNTER)
#undef WEXLO_ENCODE_COUNTER
    }
    return out;
}

}  // namespace

RuntimeMeasurement::RuntimeMeasurement(const std::string& directory, Capture capture, RuntimeMeasurementBuild build)
    : build_(std::move(build)), capture_(std::move(capture)) {
    sessionID_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    pid_ = static_cast<int32_t>(::getpid());
    processStartAbstime_ = processStartTicks();
    // The directory comes last so that a failure above leaves nothing behind.
    file_ = std::make_unique<RuntimeMeasurementFile>(directory);
}

RuntimeMeasurement::~RuntimeMeasurement() = default;

std::map<std::string, std::string> RuntimeMeasurement::processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos) environment.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return environment;
}

std::unique_ptr<RuntimeMeasurement> RuntimeMeasurement::startIfRequested(
    const std::map<std::string, std::string>& environment, Capture capture) {
    // SIGINFO, which SIGUSR1 stands in for, is discarded by default; SIGUSR1 would end the
    // program. So it is dropped unless a measurement below takes it over.
    SignalSource::ignore(snapshotSignal);
    const auto it = environment.find(environmentVariable);
    if (it == environment.end()) return nullptr;
    auto measurement =
        std::make_unique<RuntimeMeasurement>(it->second, std::move(capture), RuntimeMeasurementBuild::current());
    measurement->watchSignal();
    // The handshake: a failure here ends watching for good.
    try {
        measurement->publish();
    } catch (const MeasurementError& error) {
        measurement->cancelSource();
        std::fprintf(stderr, "measurement handshake failed: %s\n", error.what());
    }
    return measurement;
}

void RuntimeMeasurement::watchSignal() {
    source_ = std::make_unique<SignalSource>(snapshotSignal, [this] {
        try {
            publish();
        } catch (const MeasurementError& error) {
            std::fprintf(stderr, "measurement snapshot failed: %s\n", error.what());
        }
    });
}

void RuntimeMeasurement::cancelSource() { source_.reset(); }

std::string RuntimeMeasurement::encode(const RuntimeMeasurementState& state, uint64_t capturedBeginNs,
                                       uint64_t capturedEndNs) const {
    // nlohmann's object is an ordered map: keys come out sorted.
    json envelope = {
        {"schema", 1},
        {"clock", "CLOCK_MONOTONIC_RAW"},
        {"sessionID", sessionID_},
        {"pid", pid_},
        {"processStartAbstime", processStartAbstime_},
        {"sequence", sequence_},
        {"capturedBeginNs", capturedBeginNs},
        {"capturedEndNs", capturedEndNs},
        {"build",
         {{"executablePath", build_.executablePath},
          {"executableFileSHA256AtStartup", build_.executableFileSHA256AtStartup},
          {"bundleIdentifier", optional(build_.bundleIdentifier)},
          {"version", optional(build_.version)},
          {"buildNumber", optional(build_.buildNumber)}}},
        {"mode", state.mode},
        {"processingDeadlineMs", state.processingDeadlineMs},
        {"send", encodeRoute(state.send)},
        {"recv", encodeRoute(state.recv)},
        {"ui",
         {{"popoverVisible", state.ui.popoverVisible},
          {"managementMenuVisible", state.ui.managementMenuVisible},
          {"visibilityRevision", state.ui.visibilityRevision}}},
    };
    for (const auto& [route, meter] : state.ui.levelMeters) {
        envelope["ui"]["levelMeters"][route] = {
            {"active", meter.active},
            {"beforeDb", meter.beforeDb},
            {"afterDb", meter.afterDb},
            {"beforePeakDb", meter.beforePeakDb},
            {"afterPeakDb", meter.afterPeakDb},
            {"noiseRemovedDb", meter.noiseRemovedDb ? json(*meter.noiseRemovedDb) : json(nullptr)},
        };
    }
    return envelope.dump();
}

void RuntimeMeasurement::publish() {
    const uint64_t begin = rawMonotonicNs();
    const RuntimeMeasurementState state = capture_();
    const uint64_t end = rawMonotonicNs();
    file_->publish(encode(state, begin, end));
    ++sequence_;
}

}  // namespace wexlo
