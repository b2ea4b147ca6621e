#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "AudioHAL/Precondition.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo::hal {

namespace {

constexpr size_t kMaxClients = 16;
constexpr const char* kVisible = kVisibilityVisible;
constexpr const char* kHidden = kVisibilityHidden;

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool validRate(double rate) {
    return std::isfinite(rate) && rate > 0.0;
}

}  // namespace

struct SimulatedAudioSystem::Device {
    ObjectID id = kUnknownObject;
    SimulatedDeviceSpec spec;  // rate and buffer size live on the clock
    std::shared_ptr<Clock> clock;
    bool hidden = false;
    bool externalRunning = false;
    uint32_t connections = 0;
    bool reportedRunning = false;

    // IO state: used by cycles, changed by the control side only while the clock is paused.
    std::vector<float> inputStorage;
    std::vector<float> outputStorage;
    std::vector<float> previousOutput;  // last cycle's output, for devices that loop back
    std::vector<float*> inputPointers;
    std::vector<float*> outputPointers;
    std::shared_ptr<InputSource> source;
    std::shared_ptr<OutputSink> sink;
    std::array<IOClient*, kMaxClients> clients{};
    Device* loopbackFrom = nullptr;
    std::atomic<uint32_t> buffersToLose{0};  // cycles still to run without buffers

    void allocate() {
        const size_t frames = kMaximumBufferFrames;
        inputStorage.assign(spec.inputChannels * frames, 0.0f);
        outputStorage.assign(spec.outputChannels * frames, 0.0f);
        previousOutput.assign(spec.outputChannels * frames, 0.0f);
        inputPointers.resize(spec.inputChannels);
        outputPointers.resize(spec.outputChannels);
        for (uint32_t c = 0; c < spec.inputChannels; ++c) {
            inputPointers[c] = inputStorage.data() + c * frames;
        }
        for (uint32_t c = 0; c < spec.outputChannels; ++c) {
            outputPointers[c] = outputStorage.data() + c * frames;
        }
    }
};

// One clock that drives the cycles of its devices (a device of its own, or the driver's three).
struct SimulatedAudioSystem::Clock {
    std::string name;
    std::atomic<double> rate{48000.0};
    std::atomic<uint32_t> bufferFrames{480};
    std::atomic<uint64_t> epoch{0};  // bumped when rate or size changes: timing restarts
    std::atomic<uint32_t> cyclesToSkip{0};
    std::vector<std::shared_ptr<Device>> devices;

    // Pause protocol: a cycle marks cycleState odd, then checks `paused`; a pauser sets `paused`,
    // then waits for cycleState to be even. Sequentially consistent, so one of them sees the other.
    std::atomic<uint64_t> cycleState{0};
    std::atomic<bool> paused{false};
    std::atomic<std::thread::id> cycleThread{};
    std::mutex pauseMutex;  // control side only
    double sampleTime = 0.0;

    std::thread thread;
    std::mutex sleepMutex;
    std::condition_variable sleepCondition;
    bool stopRequested = false;

    // Manual clocking, under the system mutex.
    int64_t manualBase = 0;
    uint64_t manualFrames = 0;
    uint64_t manualEpoch = 0;

    template <typename F>
    void withPaused(F&& change) {
        if (cycleThread.load() == std::this_thread::get_id()) {
            change();  // from inside one of our own cycles
            return;
        }
        std::lock_guard lock(pauseMutex);
        paused.store(true);
        while ((cycleState.load() & 1u) != 0) {
            std::this_thread::yield();
        }
        change();
        paused.store(false);
    }

    void cycle() noexcept {
        cycleThread.store(std::this_thread::get_id());
        cycleState.fetch_add(1);
        if (!paused.load()) {
            process();
        }
        cycleState.fetch_add(1);
        cycleThread.store(std::thread::id{});
    }

    void process() noexcept {
        const uint32_t frames = bufferFrames.load();
        const double sampleRate = rate.load();
        const uint32_t skipped = cyclesToSkip.exchange(0);
        sampleTime += static_cast<double>(skipped) * frames;  // positions that went by unserved
        const TimeStamp time{sampleTime, static_cast<uint64_t>(steadyNanos())};
        // Inputs first: a loopback reads what its partner played in the previous cycle.
        for (const auto& device : devices) {
            const uint32_t channels = device->spec.inputChannels;
            if (channels == 0) {
                continue;
            }
            if (device->loopbackFrom != nullptr) {
                const Device& from = *device->loopbackFrom;
                for (uint32_t c = 0; c < channels; ++c) {
                    if (c < from.spec.outputChannels) {
                        std::memcpy(device->inputPointers[c], from.previousOutput.data() + c * kMaximumBufferFrames,
                                    frames * sizeof(float));
                    } else {
                        std::memset(device->inputPointers[c], 0, frames * sizeof(float));
                    }
                }
            } else if (device->source) {
                device->source->render(device->inputPointers.data(), channels, frames, sampleRate);
            } else {
                for (uint32_t c = 0; c < channels; ++c) {
                    std::memset(device->inputPointers[c], 0, frames * sizeof(float));
                }
            }
        }
        for (const auto& device : devices) {
            for (uint32_t c = 0; c < device->spec.outputChannels; ++c) {
                std::memset(device->outputPointers[c], 0, frames * sizeof(float));
            }
            IOCycle cycle;
            cycle.input = device->spec.inputChannels ? device->inputPointers.data() : nullptr;
            cycle.inputChannels = device->spec.inputChannels;
            cycle.output = device->spec.outputChannels ? device->outputPointers.data() : nullptr;
            cycle.outputChannels = device->spec.outputChannels;
            cycle.frames = frames;
            cycle.sampleRate = sampleRate;
            cycle.time = time;
            cycle.skippedCycles = skipped;
            uint32_t toLose = device->buffersToLose.load();
            while (toLose != 0 && !device->buffersToLose.compare_exchange_weak(toLose, toLose - 1)) {
            }
            cycle.bufferMissing = toLose != 0;
            if (cycle.bufferMissing) {
                for (uint32_t c = 0; c < device->spec.inputChannels; ++c) {
                    std::memset(device->inputPointers[c], 0, frames * sizeof(float));
                }
            }
            for (IOClient* client : device->clients) {
                if (client != nullptr) {
                    client->ioCycle(cycle);
                }
            }
            if (cycle.bufferMissing) {
                for (uint32_t c = 0; c < device->spec.outputChannels; ++c) {
                    std::memset(device->outputPointers[c], 0, frames * sizeof(float));
                }
            }
            if (device->sink && device->spec.outputChannels != 0) {
                device->sink->consume(device->outputPointers.data(), device->spec.outputChannels, frames, sampleRate);
            }
        }
        for (const auto& device : devices) {
            if (device->spec.outputChannels != 0 && !device->previousOutput.empty()) {
                for (uint32_t c = 0; c < device->spec.outputChannels; ++c) {
                    std::memcpy(device->previousOutput.data() + c * kMaximumBufferFrames, device->outputPointers[c],
                                frames * sizeof(float));
                }
            }
        }
        sampleTime += frames;
    }

    void runRealtime() {
        pthread_setname_np(pthread_self(), ("sim " + name).substr(0, 15).c_str());
        int64_t base = steadyNanos();
        uint64_t frames = 0;
        uint64_t seenEpoch = epoch.load();
        while (true) {
            if (const uint64_t now = epoch.load(); now != seenEpoch) {
                seenEpoch = now;
                base = steadyNanos();
                frames = 0;
            }
            const uint32_t size = bufferFrames.load();
            const double currentRate = rate.load();
            if (!validRate(currentRate)) {  // a device reporting a broken rate runs no IO
                std::unique_lock lock(sleepMutex);
                if (sleepCondition.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopRequested; })) {
                    return;
                }
                continue;
            }
            const int64_t deadline =
                base + static_cast<int64_t>(std::llround(static_cast<double>(frames + size) * 1e9 / currentRate));
            {
                std::unique_lock lock(sleepMutex);
                const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
                if (sleepCondition.wait_until(lock, until, [this] { return stopRequested; })) {
                    return;
                }
            }
            cycle();
            frames += size;
            if (steadyNanos() - deadline > 250'000'000) {  // fell far behind: do not burst to catch up
                base = steadyNanos();
                frames = 0;
            }
        }
    }
};

class SimulatedIOConnection final : public IOConnection {
public:
    SimulatedIOConnection(SimulatedAudioSystem& system, std::shared_ptr<SimulatedAudioSystem::Device> device,
                          IOClient* client)
        : system_(system), device_(std::move(device)), client_(client) {}
    ~SimulatedIOConnection() override { system_.disconnect(device_, client_); }

private:
    SimulatedAudioSystem& system_;  // outlives every connection: units hold the backend
    std::shared_ptr<SimulatedAudioSystem::Device> device_;
    IOClient* client_;
};

SimulatedAudioSystem::SimulatedAudioSystem(Clocking clocking) : clocking_(clocking) {}

SimulatedAudioSystem::~SimulatedAudioSystem() {
    std::vector<std::shared_ptr<Clock>> clocks;
    {
        std::lock_guard lock(mutex_);
        clocks = clocks_;
        clocks_.clear();
    }
    for (const auto& clock : clocks) {
        retireClock(clock);
        clock->devices.clear();  // devices hold their clock: break the cycle
    }
}

// --- lookups -------------------------------------------------------------------------------

std::shared_ptr<SimulatedAudioSystem::Device> SimulatedAudioSystem::deviceLocked(ObjectID id) const {
    for (const auto& device : devices_) {
        if (device->id == id) {
            return device;
        }
    }
    return nullptr;
}

std::shared_ptr<SimulatedAudioSystem::Device> SimulatedAudioSystem::deviceByUIDLocked(std::string_view uid) const {
    for (const auto& device : devices_) {
        if (device->spec.uid == uid) {
            return device;
        }
    }
    return nullptr;
}

ObjectID SimulatedAudioSystem::deviceID(std::string_view uid) const {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    return device ? device->id : kUnknownObject;
}

ObjectID SimulatedAudioSystem::defaultDeviceLocked(PropertyScope scope) const {
    const auto& preferred = scope == kScopeInput ? defaultInputUID_ : defaultOutputUID_;
    auto eligible = [scope](const Device& device) {
        return !device.hidden && (scope == kScopeInput ? device.spec.inputChannels : device.spec.outputChannels) > 0;
    };
    if (preferred && preferred->empty()) {
        return kUnknownObject;
    }
    if (preferred) {
        if (auto device = deviceByUIDLocked(*preferred); device && eligible(*device)) {
            return device->id;
        }
    }
    for (const auto& device : devices_) {
        if (eligible(*device)) {
            return device->id;
        }
    }
    return kUnknownObject;
}

SimulatedAudioSystem::SystemState SimulatedAudioSystem::systemStateLocked() const {
    SystemState state;
    for (const auto& device : devices_) {
        if (!device->hidden) {
            state.devices.push_back(device->id);
        }
    }
    state.defaultInput = defaultDeviceLocked(kScopeInput);
    state.defaultOutput = defaultDeviceLocked(kScopeOutput);
    state.plugIn = driverInstalled_ ? plugInID_ : kUnknownObject;
    for (const auto& process : processes_) {
        state.processes.push_back(process.id);
    }
    return state;
}

void SimulatedAudioSystem::diffSystemState(const SystemState& before, const SystemState& after, Changes& changes) {
    if (before.devices != after.devices) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyDevices});
    }
    if (before.defaultInput != after.defaultInput) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyDefaultInputDevice});
    }
    if (before.defaultOutput != after.defaultOutput) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyDefaultOutputDevice});
    }
    if (before.plugIn != after.plugIn) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyPlugInList});
    }
    if (before.processes != after.processes) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyProcessObjectList});
    }
}

void SimulatedAudioSystem::notify(const Changes& changes) {
    for (const auto& [object, address] : changes) {
        listeners_.notify(object, {address});
    }
}

// --- clocks and devices ----------------------------------------------------------------------

std::shared_ptr<SimulatedAudioSystem::Clock> SimulatedAudioSystem::makeClockLocked(double rate, uint32_t bufferFrames,
                                                                                   const std::string& name) {
    auto clock = std::make_shared<Clock>();
    clock->name = name;
    clock->rate.store(rate);
    clock->bufferFrames.store(bufferFrames);
    clock->manualBase = manualNow_;
    clocks_.push_back(clock);
    if (clocking_ == Clocking::realtime) {
        Clock* raw = clock.get();
        clock->thread = std::thread([raw] { raw->runRealtime(); });
    }
    return clock;
}

void SimulatedAudioSystem::retireClock(const std::shared_ptr<Clock>& clock) {
    if (clock->thread.joinable()) {
        WEXLO_PRECONDITION(clock->thread.get_id() != std::this_thread::get_id(),
                               "a simulated device cannot be removed from its own IO thread");
        {
            std::lock_guard lock(clock->sleepMutex);
            clock->stopRequested = true;
        }
        clock->sleepCondition.notify_all();
        clock->thread.join();
    }
}

std::shared_ptr<SimulatedAudioSystem::Device> SimulatedAudioSystem::makeDeviceLocked(
    const SimulatedDeviceSpec& spec, const std::shared_ptr<Clock>& clock) {
    auto device = std::make_shared<Device>();
    device->id = nextID_++;
    device->spec = spec;
    device->clock = clock;
    device->allocate();
    devices_.push_back(device);
    clock->withPaused([&] { clock->devices.push_back(device); });
    return device;
}

void SimulatedAudioSystem::detachDeviceLocked(const std::shared_ptr<Device>& device) {
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    auto& clock = device->clock;
    clock->withPaused([&] {
        clock->devices.erase(std::remove(clock->devices.begin(), clock->devices.end(), device), clock->devices.end());
        for (const auto& other : clock->devices) {
            if (other->loopbackFrom == device.get()) {
                other->loopbackFrom = nullptr;
            }
        }
    });
    if (clock->devices.empty() && clock != driverClock_) {
        clocks_.erase(std::remove(clocks_.begin(), clocks_.end(), clock), clocks_.end());
        retireClock(clock);
    }
}

ObjectID SimulatedAudioSystem::addDevice(const SimulatedDeviceSpec& spec) {
    if (spec.uid.empty()) {
        throw std::invalid_argument("simulated device needs a UID");
    }
    if (spec.inputChannels == 0 && spec.outputChannels == 0) {
        throw std::invalid_argument("simulated device " + spec.uid + " has no channels");
    }
    if (spec.inputChannels > kMaximumChannels || spec.outputChannels > kMaximumChannels) {
        throw std::invalid_argument("simulated device " + spec.uid + " has too many channels");
    }
    if (!validRate(spec.sampleRate)) {
        throw std::invalid_argument("simulated device " + spec.uid + " has an invalid sample rate");
    }
    if (spec.bufferFrames < kMinimumBufferFrames || spec.bufferFrames > kMaximumBufferFrames) {
        throw std::invalid_argument("simulated device " + spec.uid + " has an invalid buffer size");
    }
    Changes changes;
    ObjectID id;
    {
        std::lock_guard lock(mutex_);
        if (deviceByUIDLocked(spec.uid)) {
            throw std::invalid_argument("a simulated device with UID " + spec.uid + " is already present");
        }
        const SystemState before = systemStateLocked();
        auto clock = makeClockLocked(spec.sampleRate, spec.bufferFrames, spec.uid);
        id = makeDeviceLocked(spec, clock)->id;
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return id;
}

bool SimulatedAudioSystem::removeDevice(std::string_view uid) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device || device->clock == driverClock_) {
            return false;  // the driver's devices come and go with the driver
        }
        const SystemState before = systemStateLocked();
        detachDeviceLocked(device);
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return true;
}

bool SimulatedAudioSystem::setClockRateLocked(const std::shared_ptr<Clock>& clock, double rate, Changes& changes) {
    if (clock->rate.load() == rate) {
        return true;
    }
    clock->withPaused([&] {
        clock->rate.store(rate);
        clock->epoch.fetch_add(1);
    });
    for (const auto& device : clock->devices) {
        changes.emplace_back(device->id, PropertyAddress{kPropertyNominalSampleRate});
    }
    return true;
}

bool SimulatedAudioSystem::setNominalSampleRate(std::string_view uid, double rate) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device || std::isnan(rate) || !setClockRateLocked(device->clock, rate, changes)) {
            return false;
        }
    }
    notify(changes);
    return true;
}

bool SimulatedAudioSystem::setStreamChannels(std::string_view uid, PropertyScope scope, uint32_t channels) {
    if ((scope != kScopeInput && scope != kScopeOutput) || channels > kMaximumChannels) {
        return false;
    }
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device) {
            return false;
        }
        const SystemState before = systemStateLocked();
        device->clock->withPaused([&] {
            (scope == kScopeInput ? device->spec.inputChannels : device->spec.outputChannels) = channels;
            device->allocate();
        });
        changes.emplace_back(device->id, PropertyAddress{kPropertyStreamConfiguration, scope});
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return true;
}

bool SimulatedAudioSystem::setDefaultDevice(PropertyScope scope, std::string_view uid) {
    if (scope != kScopeInput && scope != kScopeOutput) {
        return false;
    }
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        if (!uid.empty() && !deviceByUIDLocked(uid)) {
            return false;
        }
        const SystemState before = systemStateLocked();
        (scope == kScopeInput ? defaultInputUID_ : defaultOutputUID_) = std::string(uid);
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return true;
}

void SimulatedAudioSystem::updateRunningLocked(const std::shared_ptr<Device>& device, Changes& changes) {
    const bool running = device->externalRunning || device->connections > 0;
    if (running != device->reportedRunning) {
        device->reportedRunning = running;
        changes.emplace_back(device->id, PropertyAddress{kPropertyDeviceIsRunningSomewhere});
    }
}

bool SimulatedAudioSystem::setRunningSomewhere(std::string_view uid, bool running) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device) {
            return false;
        }
        device->externalRunning = running;
        updateRunningLocked(device, changes);
    }
    notify(changes);
    return true;
}

void SimulatedAudioSystem::restartServer() {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        const SystemState before = systemStateLocked();
        struct Saved {
            SimulatedDeviceSpec spec;
            std::shared_ptr<InputSource> source;
            std::shared_ptr<OutputSink> sink;
            bool externalRunning;
        };
        std::vector<Saved> saved;
        for (const auto& device : std::vector(devices_)) {
            if (device->clock == driverClock_) {
                continue;
            }
            SimulatedDeviceSpec spec = device->spec;
            spec.sampleRate = device->clock->rate.load();
            spec.bufferFrames = device->clock->bufferFrames.load();
            saved.push_back({spec, device->source, device->sink, device->externalRunning});
            detachDeviceLocked(device);
        }
        const bool hadDriver = driverInstalled_;
        bool loadDriver = hadDriver;
        if (driverInstallPath_) {
            std::error_code error;
            loadDriver = std::filesystem::exists(std::filesystem::symlink_status(*driverInstallPath_, error));
        }
        SimulatedDriverSpec driver = hadDriver ? driverSpec_ : SimulatedDriverSpec{};
        driver.visible = hadDriver ? driverVisible_ : true;
        if (hadDriver) {
            driver.sampleRate = driverClock_->rate.load();
            driver.bufferFrames = driverClock_->bufferFrames.load();
            for (const auto& device : {mic_, speaker_, appIO_}) {
                if (device) {
                    detachDeviceLocked(device);
                }
            }
            clocks_.erase(std::remove(clocks_.begin(), clocks_.end(), driverClock_), clocks_.end());
            retireClock(driverClock_);
            driverClock_.reset();
            mic_.reset();
            speaker_.reset();
            appIO_.reset();
            driverInstalled_ = false;
            plugInID_ = kUnknownObject;
        }
        for (auto& entry : saved) {
            auto clock = makeClockLocked(entry.spec.sampleRate, entry.spec.bufferFrames, entry.spec.uid);
            auto device = makeDeviceLocked(entry.spec, clock);
            device->source = std::move(entry.source);
            device->sink = std::move(entry.sink);
            device->externalRunning = entry.externalRunning;
            updateRunningLocked(device, changes);
        }
        if (loadDriver) {
            driverSpec_ = driver;
            driverVisible_ = driver.visible;
            driverInstalled_ = true;
            driverClock_ = makeClockLocked(driver.sampleRate, driver.bufferFrames, "Wexlo Driver");
            plugInID_ = nextID_++;
            SimulatedDeviceSpec appIO{WexloDriverDevices::appIOUID, WexloDriverDevices::appIOName, driver.channels,
                                      driver.channels, driver.sampleRate, driver.bufferFrames};
            appIO_ = makeDeviceLocked(appIO, driverClock_);
            appIO_->hidden = true;
            if (driverVisible_) {
                showDriverDevicesLocked();
            }
            relinkDriverLocked();
        }
        for (auto& process : processes_) {
            process.id = nextID_++;
        }
        SystemState after = systemStateLocked();
        diffSystemState(before, after, changes);
        // Every ID changed: tell list listeners even when the list looks alike.
        if (before.devices == after.devices) {
            changes.emplace_back(kSystemObject, PropertyAddress{kPropertyDevices});
        }
    }
    notify(changes);
}

// --- the driver --------------------------------------------------------------------------------

void SimulatedAudioSystem::showDriverDevicesLocked() {
    const auto& spec = driverSpec_;
    const double rate = driverClock_->rate.load();
    const uint32_t frames = driverClock_->bufferFrames.load();
    mic_ = makeDeviceLocked({WexloDriverDevices::micUID, WexloDriverDevices::micName, spec.channels, 0, rate, frames},
                            driverClock_);
    speaker_ = makeDeviceLocked(
        {WexloDriverDevices::speakerUID, WexloDriverDevices::speakerName, 0, spec.channels, rate, frames}, driverClock_);
}

void SimulatedAudioSystem::hideDriverDevicesLocked() {
    for (auto* device : {&mic_, &speaker_}) {
        if (*device) {
            detachDeviceLocked(*device);
            device->reset();
        }
    }
}

void SimulatedAudioSystem::relinkDriverLocked() {
    driverClock_->withPaused([&] {
        if (appIO_) {
            appIO_->loopbackFrom = speaker_.get();
        }
        if (mic_) {
            mic_->loopbackFrom = appIO_.get();
        }
    });
}

void SimulatedAudioSystem::installDriver(const SimulatedDriverSpec& spec) {
    if (!validRate(spec.sampleRate) || spec.bufferFrames < kMinimumBufferFrames ||
        spec.bufferFrames > kMaximumBufferFrames || spec.channels == 0 || spec.channels > kMaximumChannels) {
        throw std::invalid_argument("invalid simulated driver settings");
    }
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        if (driverInstalled_) {
            return;
        }
        for (const char* uid :
             {WexloDriverDevices::micUID, WexloDriverDevices::speakerUID, WexloDriverDevices::appIOUID}) {
            if (deviceByUIDLocked(uid)) {
                throw std::invalid_argument(std::string("a device already uses the driver's UID ") + uid);
            }
        }
        const SystemState before = systemStateLocked();
        driverSpec_ = spec;
        driverVisible_ = spec.visible;
        driverInstalled_ = true;
        driverClock_ = makeClockLocked(spec.sampleRate, spec.bufferFrames, "Wexlo Driver");
        plugInID_ = nextID_++;
        appIO_ = makeDeviceLocked({WexloDriverDevices::appIOUID, WexloDriverDevices::appIOName, spec.channels,
                                   spec.channels, spec.sampleRate, spec.bufferFrames},
                                  driverClock_);
        appIO_->hidden = true;
        if (driverVisible_) {
            showDriverDevicesLocked();
        }
        relinkDriverLocked();
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
}

void SimulatedAudioSystem::uninstallDriver() {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        if (!driverInstalled_) {
            return;
        }
        const SystemState before = systemStateLocked();
        hideDriverDevicesLocked();
        detachDeviceLocked(appIO_);
        appIO_.reset();
        clocks_.erase(std::remove(clocks_.begin(), clocks_.end(), driverClock_), clocks_.end());
        retireClock(driverClock_);
        driverClock_.reset();
        driverInstalled_ = false;
        plugInID_ = kUnknownObject;
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
}

void SimulatedAudioSystem::setDriverInstallPath(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    driverInstallPath_ = std::move(path);
}

bool SimulatedAudioSystem::driverInstalled() const {
    std::lock_guard lock(mutex_);
    return driverInstalled_;
}

ObjectID SimulatedAudioSystem::driverPlugInID() const {
    std::lock_guard lock(mutex_);
    return driverInstalled_ ? plugInID_ : kUnknownObject;
}

// --- sources, sinks, faults ----------------------------------------------------------------------

bool SimulatedAudioSystem::setInputSource(std::string_view uid, std::shared_ptr<InputSource> source) {
    std::shared_ptr<InputSource> previous;  // released here, never on the IO thread
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return false;
    }
    device->clock->withPaused([&] {
        previous = std::move(device->source);
        device->source = std::move(source);
    });
    return true;
}

bool SimulatedAudioSystem::setOutputSink(std::string_view uid, std::shared_ptr<OutputSink> sink) {
    std::shared_ptr<OutputSink> previous;
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return false;
    }
    device->clock->withPaused([&] {
        previous = std::move(device->sink);
        device->sink = std::move(sink);
    });
    return true;
}

std::shared_ptr<OutputSink> SimulatedAudioSystem::outputSink(std::string_view uid) const {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return nullptr;
    }
    std::shared_ptr<OutputSink> sink;
    device->clock->withPaused([&] { sink = device->sink; });
    return sink;
}

void SimulatedAudioSystem::failProperty(std::string_view uid, PropertySelector selector, PropertyScope scope,
                                        Status status) {
    std::lock_guard lock(mutex_);
    FailureKey key{std::string(uid), selector, scope};
    if (status == kNoError) {
        propertyFailures_.erase(key);
    } else {
        propertyFailures_[key] = status;
    }
}

void SimulatedAudioSystem::failListenerRegistration(std::string_view uid, PropertySelector selector, Status status) {
    std::lock_guard lock(mutex_);
    FailureKey key{std::string(uid), selector, kScopeWildcard};
    if (status == kNoError) {
        listenerFailures_.erase(key);
    } else {
        listenerFailures_[key] = status;
    }
}

std::optional<std::string> SimulatedAudioSystem::faultKeyLocked(ObjectID object) const {
    if (object == kSystemObject) {
        return std::string();
    }
    if (driverInstalled_ && object == plugInID_) {
        return std::string(kSimulatedDriverBundleID);
    }
    if (auto device = deviceLocked(object)) {
        return device->spec.uid;
    }
    if (const Process* process = processLocked(object)) {
        return "process:" + std::to_string(process->spec.pid);
    }
    return std::nullopt;
}

Status SimulatedAudioSystem::failureLocked(ObjectID object, const PropertyAddress& address) const {
    const auto key = faultKeyLocked(object);
    if (!key) {
        return kNoError;
    }
    for (PropertyScope scope : {address.scope, kScopeWildcard}) {
        if (auto it = propertyFailures_.find({*key, address.selector, scope}); it != propertyFailures_.end()) {
            return it->second;
        }
    }
    return kNoError;
}

// --- processes ----------------------------------------------------------------------------------

const SimulatedAudioSystem::Process* SimulatedAudioSystem::processLocked(ObjectID id) const {
    for (const auto& process : processes_) {
        if (process.id == id) {
            return &process;
        }
    }
    return nullptr;
}

ObjectID SimulatedAudioSystem::addProcess(const SimulatedProcessSpec& spec) {
    Changes changes;
    ObjectID id;
    {
        std::lock_guard lock(mutex_);
        for (const auto& process : processes_) {
            if (process.spec.pid == spec.pid) {
                throw std::invalid_argument("a simulated process with pid " + std::to_string(spec.pid) +
                                            " is already present");
            }
        }
        const SystemState before = systemStateLocked();
        id = nextID_++;
        processes_.push_back({id, spec});
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return id;
}

bool SimulatedAudioSystem::removeProcess(int32_t pid) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        const SystemState before = systemStateLocked();
        const auto count = std::erase_if(processes_, [pid](const Process& p) { return p.spec.pid == pid; });
        if (count == 0) {
            return false;
        }
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return true;
}

bool SimulatedAudioSystem::setProcessRunning(int32_t pid, bool runningInput, bool runningOutput) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(processes_.begin(), processes_.end(), [pid](const Process& p) { return p.spec.pid == pid; });
        if (it == processes_.end()) {
            return false;
        }
        if (it->spec.runningInput != runningInput) {
            changes.emplace_back(it->id, PropertyAddress{kPropertyProcessIsRunningInput});
        }
        if (it->spec.runningOutput != runningOutput) {
            changes.emplace_back(it->id, PropertyAddress{kPropertyProcessIsRunningOutput});
        }
        it->spec.runningInput = runningInput;
        it->spec.runningOutput = runningOutput;
    }
    notify(changes);
    return true;
}

ObjectID SimulatedAudioSystem::processID(int32_t pid) const {
    std::lock_guard lock(mutex_);
    for (const auto& process : processes_) {
        if (process.spec.pid == pid) {
            return process.id;
        }
    }
    return kUnknownObject;
}

// --- properties ---------------------------------------------------------------------------------

DeviceTable SimulatedAudioSystem::tableLocked() const {
    DeviceTable table;
    for (const auto& device : devices_) {
        table.devices.push_back({device->id, device->spec.uid, device->spec.name, device->spec.inputChannels,
                                 device->spec.outputChannels, device->clock->rate.load(),
                                 device->clock->bufferFrames.load(), kMinimumBufferFrames, kMaximumBufferFrames,
                                 device->reportedRunning, device->hidden});
    }
    for (const auto& process : processes_) {
        ProcessRecord record{process.id, process.spec.pid, process.spec.bundleID, {}, {},
                             process.spec.runningInput, process.spec.runningOutput};
        for (const auto& uid : process.spec.inputDeviceUIDs) {
            if (auto device = deviceByUIDLocked(uid)) record.inputDevices.push_back(device->id);
        }
        for (const auto& uid : process.spec.outputDeviceUIDs) {
            if (auto device = deviceByUIDLocked(uid)) record.outputDevices.push_back(device->id);
        }
        table.processes.push_back(std::move(record));
    }
    if (driverInstalled_) {
        table.plugIns.push_back({plugInID_, kSimulatedDriverBundleID, "Wexlo Driver",
                                 driverSpec_.supportsVisibility ? std::optional<bool>(driverVisible_) : std::nullopt});
    }
    table.defaultInput = defaultDeviceLocked(kScopeInput);
    table.defaultOutput = defaultDeviceLocked(kScopeOutput);
    return table;
}

Status SimulatedAudioSystem::readPropertyLocked(ObjectID object, const PropertyAddress& address,
                                                std::string_view qualifier, std::string& bytes,
                                                uint32_t& elementSize) const {
    return readProperty(tableLocked(), object, address, qualifier.data() ? &qualifier : nullptr, bytes,
                        elementSize);
}

bool SimulatedAudioSystem::hasProperty(ObjectID object, const PropertyAddress& address) {
    std::lock_guard lock(mutex_);
    std::string bytes;
    uint32_t elementSize = 0;
    const Status status = readPropertyLocked(object, address, {}, bytes, elementSize);
    return status != kUnknownObjectError && status != kUnknownPropertyError;
}

Status SimulatedAudioSystem::isPropertySettable(ObjectID object, const PropertyAddress& address, bool& settable) {
    std::lock_guard lock(mutex_);
    std::string bytes;
    uint32_t elementSize = 0;
    const Status status = readPropertyLocked(object, address, {}, bytes, elementSize);
    if (status == kUnknownObjectError || status == kUnknownPropertyError) {
        return status;
    }
    settable = isSettableProperty(tableLocked(), object, address);
    return kNoError;
}

Status SimulatedAudioSystem::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                                 uint32_t qualifierSize, const void* qualifier, uint32_t& dataSize) {
    std::lock_guard lock(mutex_);
    std::string bytes;
    uint32_t elementSize = 0;
    const std::string_view q(static_cast<const char*>(qualifier), qualifier ? qualifierSize : 0);
    Status status = readPropertyLocked(object, address, qualifier ? q : std::string_view{}, bytes, elementSize);
    if (status == kNoError) {
        status = failureLocked(object, address);
    }
    if (status == kNoError) {
        dataSize = static_cast<uint32_t>(bytes.size());
    }
    return status;
}

Status SimulatedAudioSystem::getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                             const void* qualifier, uint32_t& ioDataSize, void* data) {
    std::lock_guard lock(mutex_);
    std::string bytes;
    uint32_t elementSize = 0;
    const std::string_view q(static_cast<const char*>(qualifier), qualifier ? qualifierSize : 0);
    Status status = readPropertyLocked(object, address, qualifier ? q : std::string_view{}, bytes, elementSize);
    if (status == kNoError) {
        status = failureLocked(object, address);
    }
    if (status != kNoError) {
        return status;
    }
    return copyPropertyBytes(bytes, elementSize, ioDataSize, data);
}

Status SimulatedAudioSystem::writePropertyLocked(ObjectID object, const PropertyAddress& address,
                                                 std::string_view data, Changes& changes) {
    std::string current;
    uint32_t elementSize = 0;
    if (Status status = readPropertyLocked(object, address, {}, current, elementSize);
        status == kUnknownObjectError || status == kUnknownPropertyError) {
        return status;
    }
    if (Status status = failureLocked(object, address); status != kNoError) {
        return status;
    }
    const PropertySelector s = address.selector;
    if (object == kSystemObject && (s == kPropertyDefaultInputDevice || s == kPropertyDefaultOutputDevice)) {
        if (data.size() != sizeof(ObjectID)) {
            return kBadPropertySizeError;
        }
        ObjectID id;
        std::memcpy(&id, data.data(), sizeof id);
        const PropertyScope scope = s == kPropertyDefaultInputDevice ? kScopeInput : kScopeOutput;
        auto device = deviceLocked(id);
        if (!device) {
            return kBadDeviceError;
        }
        if (device->hidden || (scope == kScopeInput ? device->spec.inputChannels : device->spec.outputChannels) == 0) {
            return kIllegalOperationError;
        }
        const SystemState before = systemStateLocked();
        (scope == kScopeInput ? defaultInputUID_ : defaultOutputUID_) = device->spec.uid;
        diffSystemState(before, systemStateLocked(), changes);
        return kNoError;
    }
    if (driverInstalled_ && object == plugInID_ && s == kPropertyWexloVisibility) {
        const bool visible = data == kVisible;
        if (!visible && data != kHidden) {
            return kIllegalOperationError;
        }
        if (visible == driverVisible_) {
            return kNoError;
        }
        const SystemState before = systemStateLocked();
        driverVisible_ = visible;
        if (visible) {
            showDriverDevicesLocked();
        } else {
            hideDriverDevicesLocked();
        }
        relinkDriverLocked();
        diffSystemState(before, systemStateLocked(), changes);
        changes.emplace_back(object, PropertyAddress{kPropertyWexloVisibility});
        return kNoError;
    }
    if (auto device = deviceLocked(object)) {
        if (s == kPropertyNominalSampleRate) {
            if (data.size() != sizeof(double)) {
                return kBadPropertySizeError;
            }
            double rate;
            std::memcpy(&rate, data.data(), sizeof rate);
            if (!validRate(rate)) {
                return kIllegalOperationError;
            }
            setClockRateLocked(device->clock, rate, changes);
            return kNoError;
        }
        if (s == kPropertyBufferFrameSize) {
            if (data.size() != sizeof(uint32_t)) {
                return kBadPropertySizeError;
            }
            uint32_t frames;
            std::memcpy(&frames, data.data(), sizeof frames);
            // Like hardware, grant the nearest size the device supports.
            frames = std::clamp(frames, kMinimumBufferFrames, kMaximumBufferFrames);
            auto& clock = device->clock;
            if (clock->bufferFrames.load() != frames) {
                clock->withPaused([&] {
                    clock->bufferFrames.store(frames);
                    clock->epoch.fetch_add(1);
                });
                for (const auto& member : clock->devices) {
                    changes.emplace_back(member->id, PropertyAddress{kPropertyBufferFrameSize});
                }
            }
            return kNoError;
        }
    }
    return kIllegalOperationError;
}

Status SimulatedAudioSystem::setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                             const void* qualifier, uint32_t dataSize, const void* data) {
    (void)qualifierSize;
    (void)qualifier;
    if (data == nullptr && dataSize != 0) {
        return kParameterError;
    }
    Changes changes;
    Status status;
    {
        std::lock_guard lock(mutex_);
        status = writePropertyLocked(object, address,
                                     std::string_view(static_cast<const char*>(data), data ? dataSize : 0), changes);
    }
    notify(changes);
    return status;
}

Status SimulatedAudioSystem::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                                 std::shared_ptr<DispatchQueue> queue, PropertyListener listener) {
    {
        std::lock_guard lock(mutex_);
        const auto key = faultKeyLocked(object);
        if (!key) {
            return kUnknownObjectError;
        }
        const std::string& uid = *key;
        if (auto it = listenerFailures_.find({uid, address.selector, kScopeWildcard}); it != listenerFailures_.end()) {
            return it->second;
        }
    }
    return listeners_.add(object, address, std::move(queue), std::move(listener));
}

Status SimulatedAudioSystem::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                    const std::shared_ptr<DispatchQueue>& queue,
                                                    const PropertyListener& listener) {
    return listeners_.remove(object, address, queue, listener);
}

// --- IO -----------------------------------------------------------------------------------------

Status SimulatedAudioSystem::deviceIOInfo(ObjectID device, DeviceIOInfo& info) {
    std::lock_guard lock(mutex_);
    auto found = deviceLocked(device);
    if (!found) {
        return kBadDeviceError;
    }
    info.sampleRate = found->clock->rate.load();
    info.inputChannels = found->spec.inputChannels;
    info.outputChannels = found->spec.outputChannels;
    info.maximumBufferFrames = kMaximumBufferFrames;
    return kNoError;
}

Status SimulatedAudioSystem::connectIO(ObjectID id, IOClient& client, std::unique_ptr<IOConnection>& connection) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceLocked(id);
        if (!device) {
            return kBadDeviceError;
        }
        bool attached = false;
        device->clock->withPaused([&] {
            for (auto& slot : device->clients) {
                if (slot == nullptr) {
                    slot = &client;
                    attached = true;
                    break;
                }
            }
        });
        if (!attached) {
            return kUnspecifiedError;
        }
        device->connections += 1;
        updateRunningLocked(device, changes);
        connection = std::make_unique<SimulatedIOConnection>(*this, device, &client);
    }
    notify(changes);
    return kNoError;
}

void SimulatedAudioSystem::disconnect(const std::shared_ptr<Device>& device, IOClient* client) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        device->clock->withPaused([&] {
            for (auto& slot : device->clients) {
                if (slot == client) {
                    slot = nullptr;
                    break;
                }
            }
        });
        device->connections -= 1;
        if (deviceLocked(device->id) == device) {
            updateRunningLocked(device, changes);
        }
    }
    notify(changes);
}

void SimulatedAudioSystem::advance(std::chrono::nanoseconds by) {
    WEXLO_PRECONDITION(clocking_ == Clocking::manual, "advance needs manual clocking");
    std::lock_guard advancing(advanceMutex_);
    int64_t target;
    {
        std::lock_guard lock(mutex_);
        target = manualNow_ + by.count();
    }
    while (true) {
        std::shared_ptr<Clock> next;
        int64_t nextDeadline = LLONG_MAX;
        uint32_t nextFrames = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& clock : clocks_) {
                if (const uint64_t epoch = clock->epoch.load(); epoch != clock->manualEpoch) {
                    clock->manualEpoch = epoch;
                    clock->manualBase = manualNow_;
                    clock->manualFrames = 0;
                }
                const uint32_t frames = clock->bufferFrames.load();
                if (!validRate(clock->rate.load())) {
                    continue;
                }
                const int64_t deadline =
                    clock->manualBase + static_cast<int64_t>(std::llround(
                                            static_cast<double>(clock->manualFrames + frames) * 1e9 / clock->rate.load()));
                if (deadline < nextDeadline) {
                    next = clock;
                    nextDeadline = deadline;
                    nextFrames = frames;
                }
            }
            if (!next || nextDeadline > target) {
                manualNow_ = target;
                return;
            }
            manualNow_ = std::max(manualNow_, nextDeadline);
            next->manualFrames += nextFrames;
        }
        next->cycle();
    }
}

bool SimulatedAudioSystem::loseBuffers(std::string_view uid, uint32_t cycles) {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return false;
    }
    device->buffersToLose.fetch_add(cycles);
    return true;
}

bool SimulatedAudioSystem::skipCycles(std::string_view uid, uint32_t cycles) {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return false;
    }
    device->clock->cyclesToSkip.fetch_add(cycles);
    return true;
}

bool SimulatedAudioSystem::runCycles(std::string_view uid, uint32_t cycles) {
    WEXLO_PRECONDITION(clocking_ == Clocking::manual, "runCycles needs manual clocking");
    std::shared_ptr<Clock> clock;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device) {
            return false;
        }
        clock = device->clock;
    }
    std::lock_guard advancing(advanceMutex_);
    for (uint32_t i = 0; i < cycles; ++i) {
        clock->cycle();
    }
    return true;
}

}  // namespace wexlo::hal
