#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AudioHAL/ManualClock.h"
#include "NCBarKit/MainThread/ManualMainQueue.h"
#include "NCBarKit/MainThread/ManualScheduler.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Settings/InMemorySettingsStore.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCCore/Pipeline/PipelineError.h"
#include "NCCore/Pipeline/RecvPipelineError.h"

namespace wexlo::testing {

// What the controller knows of a pipeline it built; shared with the test after the fake is gone.
struct PipelineRecord {
    std::string deviceUID;
    EngineKind engine = EngineKind::rnnoise;
    bool started = false;
    bool stopped = false;
    bool bypassed = false;
    std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
    std::shared_ptr<LevelMeter> levels = std::make_shared<LevelMeter>();
    int64_t primingSamples = 1440;
    Pipeline::FailureHandler onFailure;
};

class FakePipeline final : public Pipeline {
public:
    FakePipeline(std::shared_ptr<PipelineRecord> record, AudioDeviceInfo input, AudioDeviceInfo output,
                 std::vector<std::string> warnings, std::function<void()> failStart,
                 std::optional<uint32_t> outputBufferFrames, double outputRate)
        : record_(std::move(record)),
          input_(std::move(input)),
          output_(std::move(output)),
          warnings_(std::move(warnings)),
          failStart_(std::move(failStart)),
          outputBufferFrames_(outputBufferFrames),
          outputRate_(outputRate) {}
    ~FakePipeline() override { record_->stopped = true; }

    void start(FailureHandler onDeviceFailure) override {
        if (failStart_) failStart_();
        record_->onFailure = std::move(onDeviceFailure);
        record_->started = true;
    }
    void stop() override { record_->stopped = true; }
    bool isBypassed() const override { return record_->bypassed; }
    void setBypassed(bool bypassed) override { record_->bypassed = bypassed; }
    std::shared_ptr<PipelineStats> stats() const override { return record_->stats; }
    std::shared_ptr<const LevelMeter> levels() const override { return record_->levels; }
    std::vector<std::string> warnings() const override { return warnings_; }
    PipelineFacts facts() const override {
        return PipelineFacts{input_,
                             output_,
                             std::string(rawValue(record_->engine)),
                             record_->engine == EngineKind::rnnoise ? 960 : 0,
                             record_->engine == EngineKind::dfn3,
                             std::nullopt,
                             480,
                             48000.0,
                             outputBufferFrames_,
                             outputRate_,
                             0.0,
                             record_->primingSamples};
    }

private:
    std::shared_ptr<PipelineRecord> record_;
    AudioDeviceInfo input_;
    AudioDeviceInfo output_;
    std::vector<std::string> warnings_;
    std::function<void()> failStart_;
    std::optional<uint32_t> outputBufferFrames_;
    double outputRate_;
};

struct FakeWatch final : ArrivalWatching {
    std::string uid;
    std::function<void()> onArrival;
    bool started = false;
    bool stopped = false;
    void start() override { started = true; }
    void stop() override { stopped = true; }
};

struct FakeDefaultWatch final : SystemDefaultWatching {
    std::function<void()> onChange;
    bool started = false;
    bool stopped = false;
    void start() override { started = true; }
    void stop() override { stopped = true; }
};

inline AudioDeviceInfo mic(AudioDeviceID id, std::string uid, std::string name, double rate = 48000.0) {
    return AudioDeviceInfo{id, std::move(uid), std::move(name), 1, 0, rate};
}
inline AudioDeviceInfo speaker(AudioDeviceID id, std::string uid, std::string name, double rate = 48000.0) {
    return AudioDeviceInfo{id, std::move(uid), std::move(name), 0, 2, rate};
}

// A controller of either route among fake devices, pipelines, watches and timers.
struct RouteRig {
    enum class Route { send, recv };

    explicit RouteRig(Route route = Route::send, bool following = true) : route(route), following(following) {}

    Route route;
    bool following;
    std::shared_ptr<InMemorySettingsStore> defaults = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<hal::ManualClock> clock = std::make_shared<hal::ManualClock>();
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
    std::vector<double> sleeps;  // every recovery sleep asked for, in seconds
    std::vector<AudioDeviceInfo> devices;
    std::optional<std::string> systemDefault;
    std::vector<std::string> log;
    std::vector<std::shared_ptr<PipelineRecord>> pipelines;
    std::vector<std::shared_ptr<FakeWatch>> watches;
    std::vector<std::shared_ptr<FakeDefaultWatch>> defaultWatches;
    std::vector<double> jitters;  // consumed front to back; 1.0 when empty
    std::vector<double> backoffs = {0.5, 1, 2, 4, 8, 15, 30};
    std::map<std::string, std::string> constructionErrors;  // UID -> "missing-appio" or a message
    std::map<std::string, std::string> startErrors;
    std::vector<std::string> warnings;
    std::optional<uint32_t> outputBufferFrames = 480;
    double outputRate = 48000.0;
    int64_t primingSamples = 1440;  // where each new fake pipeline's priming target starts
    std::function<bool(const std::string&, std::optional<AudioDeviceID>)> disappearanceConfirmed;
    std::function<bool(const std::string&, std::optional<AudioDeviceID>)> absenceConfirmed;
    std::vector<std::pair<std::string, std::optional<AudioDeviceID>>> absenceQueries;
    bool virtualDevicesPresent = true;

    std::unique_ptr<RouteController> controller;

    bool listed(const std::string& uid) const {
        return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.uid == uid; });
    }

    std::unique_ptr<Pipeline> makePipeline(const std::string& uid, EngineKind engine) {
        if (auto error = constructionErrors.find(uid); error != constructionErrors.end()) {
            if (error->second == "missing-appio") throw PipelineError::virtualDeviceMissing("WexloAppIO_UID");
            throw std::runtime_error(error->second);
        }
        auto record = std::make_shared<PipelineRecord>();
        record->deviceUID = uid;
        record->engine = engine;
        record->primingSamples = primingSamples;
        pipelines.push_back(record);
        std::function<void()> failStart;
        if (auto error = startErrors.find(uid); error != startErrors.end()) {
            failStart = [message = error->second] { throw std::runtime_error(message); };
        }
        AudioDeviceInfo device;
        for (const auto& d : devices) {
            if (d.uid == uid) device = d;
        }
        AudioDeviceInfo appIO{90, "WexloAppIO_UID", "Wexlo App IO", 2, 2, 48000.0};
        return route == Route::send
                   ? std::make_unique<FakePipeline>(record, device, appIO, warnings, failStart, 480, 48000.0)
                   : std::make_unique<FakePipeline>(record, appIO, device, warnings, failStart, outputBufferFrames,
                                                    outputRate);
    }

    template <class Config>
    RouteDependencies<Config> dependencies() {
        RouteDependencies<Config> d;
        d.defaults = defaults;
        d.deviceProvider = [this] { return devices; };
        if constexpr (std::is_same_v<Config, SendPipelineConfig>) {
            d.pipelineFactory = [this](const SendPipelineConfig& c) { return makePipeline(c.input, c.engine); };
        } else {
            d.pipelineFactory = [this](const RecvPipelineConfig& c) { return makePipeline(c.output, c.engine); };
        }
        d.arrivalFactory = [this](const std::string& uid, std::function<void()> onArrival) {
            auto watch = std::make_shared<FakeWatch>();
            watch->uid = uid;
            watch->onArrival = std::move(onArrival);
            watches.push_back(watch);
            return std::unique_ptr<ArrivalWatching>(new Forward<ArrivalWatching, FakeWatch>(watch));
        };
        d.disappearanceConfirmed = [this](const std::string& uid, std::optional<AudioDeviceID> id) {
            return disappearanceConfirmed ? disappearanceConfirmed(uid, id) : !listed(uid);
        };
        d.absenceConfirmed = [this](const std::string& uid, std::optional<AudioDeviceID> id) {
            absenceQueries.emplace_back(uid, id);
            return absenceConfirmed ? absenceConfirmed(uid, id) : !listed(uid);
        };
        d.virtualDevicesPresent = [this] { return virtualDevicesPresent; };
        if (following) {
            d.systemDefaultProvider = [this] { return systemDefault; };
            d.systemDefaultMonitorFactory = [this](std::function<void()> onChange) {
                auto watch = std::make_shared<FakeDefaultWatch>();
                watch->onChange = std::move(onChange);
                defaultWatches.push_back(watch);
                return std::unique_ptr<SystemDefaultWatching>(
                    new Forward<SystemDefaultWatching, FakeDefaultWatch>(watch));
            };
        }
        d.recoveryBackoffs = backoffs;
        d.settlingPeriod = 5.0;
        d.recoverySleep = [this](double seconds, std::function<void()> then) {
            sleeps.push_back(seconds);
            return scheduler->after(Scheduler::seconds(seconds), std::move(then));
        };
        d.recoveryJitter = [this] {
            if (jitters.empty()) return 1.0;
            const double factor = jitters.front();
            jitters.erase(jitters.begin());
            return factor;
        };
        d.diagnosticLog = [this](std::string_view line) { log.emplace_back(line); };
        d.scheduler = scheduler;
        d.mainQueue = queue;
        return d;
    }

    RouteController& make() {
        if (route == Route::send) {
            controller = std::make_unique<SendController>(dependencies<SendPipelineConfig>());
        } else {
            controller = std::make_unique<RecvController>(dependencies<RecvPipelineConfig>());
        }
        return *controller;
    }
    RouteController& c() { return *controller; }

    void advance(double seconds) {
        clock->advance(Scheduler::seconds(seconds));
        queue->runPending();
    }
    void drain() { queue->runPending(); }

    std::shared_ptr<PipelineRecord> current() const { return pipelines.empty() ? nullptr : pipelines.back(); }
    size_t liveWatchCount() const {
        return static_cast<size_t>(
            std::count_if(watches.begin(), watches.end(), [](const auto& w) { return w->started && !w->stopped; }));
    }
    std::vector<std::string> liveWatchUIDs() const {
        std::vector<std::string> uids;
        for (const auto& w : watches) {
            if (w->started && !w->stopped) uids.push_back(w->uid);
        }
        return uids;
    }
    // Reports the device from every live watch on it, then lets the main thread run.
    void arrive(const std::string& uid) {
        for (const auto& w : std::vector(watches)) {
            if (w->uid == uid && w->started && !w->stopped) w->onArrival();
        }
        drain();
    }
    void unplug(const std::string& uid) {
        std::erase_if(devices, [&](const auto& d) { return d.uid == uid; });
    }
    // The current pipeline's monitor reports a failure, from another thread.
    void failCurrent(DeviceFailure failure) {
        auto handler = current()->onFailure;
        std::thread([handler, failure] { handler(failure); }).join();
        drain();
    }
    void changeDefault(std::optional<std::string> uid) {
        systemDefault = std::move(uid);
        for (const auto& w : std::vector(defaultWatches)) {
            if (w->started && !w->stopped) w->onChange();
        }
        drain();
    }
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

private:
    // The controller owns its watches; the test keeps looking at them after they are dropped.
    template <class Interface, class Fake>
    struct Forward final : Interface {
        explicit Forward(std::shared_ptr<Fake> fake) : fake(std::move(fake)) {}
        ~Forward() override = default;
        void start() override { fake->start(); }
        void stop() override { fake->stop(); }
        std::shared_ptr<Fake> fake;
    };
};

}  // namespace wexlo::testing
