#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "NCBarKit/Measurement/RuntimeMeasurementBuild.h"
#include "NCBarKit/Measurement/RuntimeMeasurementFile.h"
#include "NCBarKit/Measurement/RuntimeMeasurementState.h"

namespace wexlo {

class SignalSource;

// Publishes "snapshot.json" into WEXLO_MEASUREMENT_DIR at start (sequence 0) and on every
// SIGUSR1. Lives on the main thread; the signal only schedules a publication there.
class RuntimeMeasurement {
public:
    using Capture = std::function<RuntimeMeasurementState()>;
    static constexpr const char* environmentVariable = "WEXLO_MEASUREMENT_DIR";
    static constexpr int snapshotSignal = 10;  // SIGUSR1, our stand-in for SIGINFO

    // Nothing without the variable; otherwise the measurement, its handshake already published
    // (or, when that failed, reported on stderr and the watcher dropped). Throws MeasurementError.
    // Unless a measurement watches it, SIGUSR1 is ignored from the first call on.
    static std::unique_ptr<RuntimeMeasurement> startIfRequested(const std::map<std::string, std::string>& environment,
                                                                Capture capture);
    // The process environment as a map, for `startIfRequested`.
    static std::map<std::string, std::string> processEnvironment();

    RuntimeMeasurement(const std::string& directory, Capture capture, RuntimeMeasurementBuild build);
    ~RuntimeMeasurement();
    RuntimeMeasurement(const RuntimeMeasurement&) = delete;
    RuntimeMeasurement& operator=(const RuntimeMeasurement&) = delete;

    // Captures and writes one snapshot; `sequence` grows only after a successful write.
    void publish();
    // Stops watching the signal (termination); later signals are ignored.
    void cancelSource();
    bool isWatching() const { return source_ != nullptr; }

    const std::string& sessionID() const { return sessionID_; }
    int32_t pid() const { return pid_; }
    uint64_t processStartAbstime() const { return processStartAbstime_; }
    uint64_t sequence() const { return sequence_; }
    const RuntimeMeasurementBuild& build() const { return build_; }
    int directoryFD() const { return file_->directoryFD(); }

    // The envelope's JSON text for one capture (sorted keys, no whitespace).
    std::string encode(const RuntimeMeasurementState& state, uint64_t capturedBeginNs, uint64_t capturedEndNs) const;

private:
    void watchSignal();

    std::unique_ptr<RuntimeMeasurementFile> file_;
    RuntimeMeasurementBuild build_;
    std::string sessionID_;
    int32_t pid_ = 0;
    uint64_t processStartAbstime_ = 0;
    uint64_t sequence_ = 0;
    Capture capture_;
    std::unique_ptr<SignalSource> source_;
};

}  // namespace wexlo
