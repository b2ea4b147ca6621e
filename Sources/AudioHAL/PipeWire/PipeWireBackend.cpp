/*
 * Keeps a client connection to the PipeWire server and presents the server's objects as a table of
 * devices. Server events arrive on the loop thread and end in `rebuild`, which publishes a fresh
 * table, notifies listeners of the differences and relinks IO connections. Calls from other
 * threads read a snapshot of that table, and take the loop lock when they have to touch the core
 * or force a rebuild. A single timer handles both a lost server and one that is not up yet, so a
 * reconnect follows the same path as the first connect.
 */
#include "AudioHAL/PipeWire/PipeWireBackend.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "AudioHAL/PipeWire/PipeWireBackendImpl.h"
#include "AudioHAL/PipeWire/PipeWireFilterConnection.h"
#include "AudioHAL/Selectors.h"

namespace wexlo::hal {

namespace {

// Must stay below one second, because `scheduleReconnect` puts the whole delay into the nanosecond
// field.
constexpr auto kReconnectInterval = std::chrono::milliseconds(300);

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, uint32_t id, int seq) {
        auto& impl = *static_cast<PipeWireBackend::Impl*>(data);
        // Only the answer to the latest sync counts; a `done` carrying an older sequence number
        // must not move the phase on.
        if (id != PW_ID_CORE || seq != impl.syncSeq) {
            return;
        }
        // Phase 1 waits for the registry's list of objects, phase 2 for what those objects report,
        // and 0 means the picture is complete. `rebuild` does nothing until the phase is back at
        // 0.
        if (impl.syncPhase == 1) {
            // The objects bound during the first round report in the second.
            impl.syncPhase = 2;
            impl.syncSeq = pw_core_sync(impl.core, PW_ID_CORE, impl.syncSeq);
            return;
        }
        impl.syncPhase = 0;
        impl.connectedFlag = true;
        // Set before `rebuild`, since `open` waits on this flag and `rebuild` signals
        // `tableChanged`: set afterwards, the signal could find the flag still false.
        impl.connectedAtomic.store(true);
        impl.rebuild();
    };
    e.error = [](void* data, uint32_t id, int seq, int res, const char* message) {
        (void)seq;
        (void)message;
        // Only a broken pipe on the core itself counts as losing the server; errors on other
        // objects or with other codes leave the connection as it is.
        auto& impl = *static_cast<PipeWireBackend::Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            // Not from inside the core's own event: the timer drops it and reconnects.
            impl.serverLost = true;
            impl.scheduleReconnect(std::chrono::milliseconds(1));
        }
    };
    return e;
}();

}  // namespace

// Call with the loop lock held or on the loop thread. True means only that the socket opened and
// the first sync was sent; the connection counts as ready after the second `done`. On false `core`
// stays null, which is what the timer tests before trying again.
bool PipeWireBackend::Impl::connectCore(std::string* error) {
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        if (error != nullptr) {
            const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
            if (runtime == nullptr) runtime = std::getenv("XDG_RUNTIME_DIR");
            const char* remote = std::getenv("PIPEWIRE_REMOTE");
            // Saved here because the `stat` call below overwrites `errno`. For the path, an
            // absolute remote is used as it is; otherwise a runtime directory of /run/user/1000
            // and no remote give /run/user/1000/pipewire-0.
            const int failure = errno;
            const std::string socket = remote && remote[0] == '/'
                                           ? std::string(remote)
                                           : std::string(runtime ? runtime : "(no runtime directory)") + "/" +
                                                 (remote ? remote : "pipewire-0");
            // A missing socket reads as "Host is down" through errno; say what it is.
            struct stat info {};
            *error = "no PipeWire server reachable at " + socket + ": " +
                     (::stat(socket.c_str(), &info) != 0 && errno == ENOENT ? std::string("there is no socket there")
                                                                            : std::string(std::strerror(failure)));
        }
        return false;
    }
    pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
    registry.attach(core, *this);
    syncPhase = 1;
    syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
    return true;
}

// The server is gone (or we are shutting down): forget everything it told us.
void PipeWireBackend::Impl::dropCore() {
    if (core == nullptr) {
        return;
    }
    // Connections, bound objects and the core listener are all let go before `pw_core_disconnect`,
    // which destroys the core's remaining proxies. The connections stay in the set, since their
    // clients still own them.
    for (PipeWireFilterConnection* connection : connections) {
        connection->orphan();
    }
    registry.clear();
    defaults.unbind();
    settings.unbind();
    // Our public nodes linger on the server; a visibility change in flight ends with it.
    visibility.dropServer();
    registry.detach();
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
    connectedFlag = false;
    // Losing the server in the middle of a sync would otherwise leave the phase nonzero, and the
    // `rebuild` that removes the devices would return early.
    syncPhase = 0;
    connectedAtomic.store(false);
}

// Arms the timer for one shot, relative to now; a later call replaces the pending expiry. The
// delay must be under one second: 300 ms becomes 300000000 ns, whereas 1000 ms would not be a
// valid `tv_nsec`.
void PipeWireBackend::Impl::scheduleReconnect(std::chrono::milliseconds after) {
    timespec value{};
    value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), reconnectTimer, &value, nullptr, false);
}

// Also runs for a half-built object when `open` gives up, hence the null checks. Sources are
// removed under the lock, but the lock must be released before `pw_thread_loop_stop`, which joins
// the thread. The context goes before the loop it runs on.
PipeWireBackend::Impl::~Impl() {
    if (loop != nullptr) {
        pw_thread_loop_lock(loop);
        dropCore();
        if (reconnectTimer != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconnectTimer);
        }
        visibility.destroyTimer();
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        if (context != nullptr) {
            pw_context_destroy(context);
        }
        pw_thread_loop_destroy(loop);
    }
}

// Rebuilds the device table from the model, tells listeners what changed and keeps the links
// of our IO connections in step. Loop thread.
void PipeWireBackend::Impl::rebuild() {
    // Objects announced during the initial sync therefore do not each cause a rebuild: thirty of
    // them lead to one, made by the final `done`.
    if (syncPhase != 0) {
        return;  // the first picture is not complete yet
    }
    std::map<std::string, uint32_t> requested;
    {
        // Copied under a short lock so that the mutex is not held while the catalogue is built.
        std::lock_guard lock(tableMutex);
        requested = requestedFrames;
    }
    const std::function<bool(bool, bool)> plugInVisible = [this](bool micPresent, bool speakerPresent) {
        return visibility.advance(micPresent, speakerPresent);
    };
    std::shared_ptr<DeviceTable> next = registry.catalogue({settings.values, requested, plugInVisible});
    next->defaultInput = defaults.defaultDevice(*next, "default.audio.source", true);
    next->defaultOutput = defaults.defaultDevice(*next, "default.audio.sink", false);

    std::shared_ptr<const DeviceTable> previous;
    {
        // The swap is all that happens under the mutex. Readers holding the old table keep it
        // alive through their own pointer, and `previous` keeps it for the comparison below.
        std::lock_guard lock(tableMutex);
        previous = table;
        table = next;
    }
    tableChanged.notify_all();
    // Grouped so that an object with two changed properties gets one `notify` carrying both
    // addresses. This comes after the swap, so a listener that reads back finds the new values.
    std::map<ObjectID, std::vector<PropertyAddress>> grouped;
    for (const auto& [object, address] : changedProperties(*previous, *next)) {
        grouped[object].push_back(address);
    }
    for (const auto& [object, addresses] : grouped) {
        listeners.notify(object, addresses);
    }
    // After a lost server this runs with a null `core` and orphaned connections, so `relink` has
    // to cope with both.
    for (PipeWireFilterConnection* connection : connections) {
        connection->relink(registry, core);
    }
}

void PipeWireBackend::Impl::globalAdded(uint32_t id, const std::string& kind, PipeWireProps props) {
    if (kind == PW_TYPE_INTERFACE_Metadata) {
        const std::string name = pipeWireValue(props, PW_KEY_METADATA_NAME);
        // Only the metadata objects named "default" and "settings" are followed, and the first of
        // each name wins: another one is ignored while the first is bound.
        PipeWireMetadata* metadata = name == "default" ? &defaults : name == "settings" ? &settings : nullptr;
        if (metadata != nullptr && metadata->proxy == nullptr) {
            metadata->bind(registry.proxy(), id, *this);
        }
        return;
    }
    if (registry.addGlobal(*this, id, kind, std::move(props))) {
        rebuild();
    }
}

void PipeWireBackend::Impl::globalRemoved(uint32_t id) {
    // The proxy checks keep an id left over from an unbound metadata object from matching. An id
    // that nobody tracks returns without a rebuild.
    if (registry.removeGlobal(id)) {
        visibility.forget(id);
    } else if (defaults.id == id && defaults.proxy) {
        defaults.unbind();
    } else if (settings.id == id && settings.proxy) {
        settings.unbind();
    } else {
        return;
    }
    rebuild();
}

// --- the Backend interface -------------------------------------------------------------------------

PipeWireBackend::PipeWireBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireBackend::~PipeWireBackend() = default;

// With `waitForServer` a backend is returned even when no server answers, and `error` may then
// hold text all the same, so callers must test the pointer and not the string. Without it, either
// failure gives null.
std::shared_ptr<PipeWireBackend> PipeWireBackend::open(std::string& error, bool waitForServer) {
    pw_init(nullptr, nullptr);
    auto impl = std::make_unique<Impl>();
    impl->loop = pw_thread_loop_new("wexlo-pipewire", nullptr);
    if (impl->loop == nullptr) {
        error = "cannot start the PipeWire client loop";
        return nullptr;
    }
    // client-rt.conf: the audio thread gets realtime scheduling, as PipeWire's own audio tools do.
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (impl->context == nullptr) {
        error = "cannot create a PipeWire context";
        return nullptr;
    }
    // Stays valid after `impl` is moved into the backend, because the move hands over ownership
    // and leaves the object where it is.
    Impl* raw = impl.get();
    impl->reconnectTimer = pw_loop_add_timer(
        pw_thread_loop_get_loop(impl->loop),
        [](void* data, uint64_t expirations) {
            (void)expirations;
            auto& self = *static_cast<Impl*>(data);
            // Runs on the loop thread. A lost server is dropped first, which makes `core` null, so
            // the same expiry goes on to try a new connection and re-arms itself if that fails.
            if (self.serverLost) {
                self.serverLost = false;
                self.dropCore();
                self.rebuild();  // every device disappears
            }
            if (self.core == nullptr && !self.connectCore(nullptr)) {
                self.scheduleReconnect(kReconnectInterval);
            }
        },
        raw);
    impl->visibility.startTimer();
    if (pw_thread_loop_start(impl->loop) < 0) {
        error = "cannot start the PipeWire client loop";
        return nullptr;
    }
    pw_thread_loop_lock(impl->loop);
    const bool connected = impl->connectCore(&error);
    pw_thread_loop_unlock(impl->loop);
    if (!connected) {
        if (!waitForServer) {
            return nullptr;
        }
        // The loop thread is already running here, so the timer may be touched only under the
        // lock.
        pw_thread_loop_lock(impl->loop);
        impl->scheduleReconnect(kReconnectInterval);
        pw_thread_loop_unlock(impl->loop);
        return std::shared_ptr<PipeWireBackend>(new PipeWireBackend(std::move(impl)));
    }
    if (!impl->waitForTable([raw](const DeviceTable&) { return raw->connectedAtomic.load(); },
                            std::chrono::milliseconds(5000))) {
        error = "the PipeWire server did not answer";
        if (!waitForServer) {
            return nullptr;
        }
    }
    return std::shared_ptr<PipeWireBackend>(new PipeWireBackend(std::move(impl)));
}

std::shared_ptr<PipeWireBackend> PipeWireBackend::connect(std::string& error) { return open(error, false); }

std::shared_ptr<PipeWireBackend> PipeWireBackend::connectWhenAvailable(std::string& error) { return open(error, true); }

bool PipeWireBackend::connected() const { return impl_->connectedAtomic.load(); }

// The callback works on one snapshot throughout, so values it reads together belong together even
// if a rebuild publishes a new table meanwhile.
Status PipeWireBackend::readTable(const std::function<Status(const DeviceTable&)>& read) {
    auto table = impl_->snapshot();
    return read(*table);
}

// Only the object is checked: a listener for a property the object lacks is accepted.
Status PipeWireBackend::admitListener(ObjectID object, const PropertyAddress& address) {
    (void)address;
    return impl_->snapshot()->hasObject(object) ? kNoError : kUnknownObjectError;
}

ListenerRegistry& PipeWireBackend::listenerRegistry() { return impl_->listeners; }

Status PipeWireBackend::setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                        const void* qualifier, uint32_t dataSize, const void* data) {
    (void)qualifierSize;
    (void)qualifier;
    // Null with size 0 passes as an empty value, which the size checks below then refuse for the
    // fixed-size properties.
    if (data == nullptr && dataSize != 0) {
        return kParameterError;
    }
    auto table = impl_->snapshot();
    std::string bytes;
    uint32_t elementSize = 0;
    const std::string_view empty;
    // The read serves as an existence test. Just the two "unknown" results end the write; any
    // other read failure falls through to the cases below.
    if (Status status = readProperty(*table, object, address, &empty, bytes, elementSize);
        status == kUnknownObjectError || status == kUnknownPropertyError) {
        return status;
    }
    const std::string_view written(static_cast<const char*>(data), data ? dataSize : 0);
    const PropertySelector s = address.selector;
    if (object == kSystemObject && (s == kPropertyDefaultInputDevice || s == kPropertyDefaultOutputDevice)) {
        if (written.size() != sizeof(ObjectID)) {
            return kBadPropertySizeError;
        }
        ObjectID device;
        std::memcpy(&device, written.data(), sizeof device);
        return impl_->defaults.setDefault(impl_->loop, *impl_->snapshot(), s == kPropertyDefaultInputDevice, device);
    }
    if (table->plugIn(object) && s == kPropertyWexloVisibility) {
        if (written != kVisibilityVisible && written != kVisibilityHidden) {
            return kIllegalOperationError;
        }
        return impl_->visibility.set(written == kVisibilityVisible);
    }
    if (const DeviceRecord* device = table->device(object)) {
        if (s == kPropertyBufferFrameSize) {
            if (written.size() != sizeof(uint32_t)) {
                return kBadPropertySizeError;
            }
            uint32_t frames;
            std::memcpy(&frames, written.data(), sizeof frames);
            // Granted like a device would: the nearest size the graph accepts.
            frames = std::clamp(frames, device->minimumBufferFrames, device->maximumBufferFrames);
            {
                // Released before the loop lock is taken: the loop thread takes `tableMutex`
                // inside `rebuild` while holding the loop lock, so the opposite order could
                // deadlock. The request is keyed by uid and `dropCore` does not clear it, so it
                // applies again after a reconnect.
                std::lock_guard lock(impl_->tableMutex);
                impl_->requestedFrames[device->uid] = frames;
            }
            pw_thread_loop_lock(impl_->loop);
            impl_->rebuild();
            pw_thread_loop_unlock(impl_->loop);
            return kNoError;
        }
        if (s == kPropertyNominalSampleRate) {
            if (written.size() != sizeof(double)) {
                return kBadPropertySizeError;
            }
            double rate;
            // With the graph at 48000, writing 48000 succeeds without doing anything and 44100 is
            // refused.
            std::memcpy(&rate, written.data(), sizeof rate);
            // The graph's rate is the server's setting, not one device's.
            return rate == device->sampleRate ? kNoError : kUnsupportedOperationError;
        }
    }
    // Reached by properties that exist but cannot be written.
    return kIllegalOperationError;
}

Status PipeWireBackend::deviceIOInfo(ObjectID device, DeviceIOInfo& info) {
    auto table = impl_->snapshot();
    const DeviceRecord* record = table->device(device);
    if (record == nullptr) {
        return kBadDeviceError;
    }
    info.sampleRate = record->sampleRate;
    info.inputChannels = record->inputChannels;
    info.outputChannels = record->outputChannels;
    // The connection's fixed limit rather than the record's own maximum, so a buffer size
    // requested for the device does not lower it.
    info.maximumBufferFrames = PipeWireFilterConnection::kQuantumLimit;
    return kNoError;
}

Status PipeWireBackend::connectIO(ObjectID device, IOClient& client, std::unique_ptr<IOConnection>& connection) {
    return connectIOFor(device, client, true, true, connection);
}

// A direction switched off counts as zero channels. A device with 0 inputs and 2 outputs connects
// for playback when both are asked for, but gives `kBadDeviceError` when only input is.
Status PipeWireBackend::connectIOFor(ObjectID device, IOClient& client, bool input, bool output,
                                     std::unique_ptr<IOConnection>& connection) {
    auto table = impl_->snapshot();
    const DeviceRecord* record = table->device(device);
    if (record == nullptr) {
        return kBadDeviceError;
    }
    const uint32_t inputs = input ? record->inputChannels : 0;
    const uint32_t outputs = output ? record->outputChannels : 0;
    if (inputs == 0 && outputs == 0) {
        return kBadDeviceError;
    }
    auto made = std::make_unique<PipeWireFilterConnection>(*impl_, client, device, record->uid, inputs, outputs);
    pw_thread_loop_lock(impl_->loop);
    if (impl_->core == nullptr) {
        pw_thread_loop_unlock(impl_->loop);
        return kNotRunningError;
    }
    // Registered and started under one hold of the loop lock, so no rebuild can come between the
    // two and relink a connection that has not started.
    impl_->connections.insert(made.get());
    const Status status = made->start(impl_->core, record->sampleRate, record->bufferFrames);
    pw_thread_loop_unlock(impl_->loop);
    if (status != kNoError) {
        return status;
    }
    connection = std::move(made);
    return kNoError;
}

// Only composes names and touches no files. The staging path lies in the same directory as the
// installed one, but does not end in ".conf", the suffix PipeWire looks for when it loads that
// directory.
PipeWireDriverBundle pipeWireDriverBundle(const std::string& resourceDirectory) {
    PipeWireDriverBundle bundle;
    bundle.bundleName = "jp.orvane7.wexlo.driver.conf";
    bundle.bundledPath = resourceDirectory + "/" + bundle.bundleName;
    bundle.installPath = "/etc/pipewire/pipewire.conf.d/" + bundle.bundleName;
    bundle.stagingPath = bundle.installPath + ".wexlo-new";
    bundle.restartUnits = {"pipewire", "wireplumber", "pipewire-pulse"};
    return bundle;
}

}  // namespace wexlo::hal
