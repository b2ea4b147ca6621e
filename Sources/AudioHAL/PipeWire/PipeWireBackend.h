#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AudioHAL/DeviceTableBackend.h"

namespace wexlo::hal {

// The audio system on a PipeWire server (libpipewire-0.3). Audio nodes are devices (node.name is
// the UID, node.description the name); the "default" metadata holds the default devices; other
// processes' clients and their streams' links are the process objects; the driver fragment's
// nodes are the virtual devices, and its App IO node stands for the loaded driver plug-in.
// Losing the server reads as every device disappearing; the backend reconnects on its own.
class PipeWireBackend final : public DeviceTableBackend {
public:
    // Connects to the server the environment names (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR,
    // XDG_RUNTIME_DIR). Null with a one-line reason in `error` when no server is reachable.
    static std::shared_ptr<PipeWireBackend> connect(std::string& error);
    // As connect, but without a server yet the backend is returned all the same (no devices, the
    // reason in `error`) and joins the server once it appears. Null only when no client can run.
    static std::shared_ptr<PipeWireBackend> connectWhenAvailable(std::string& error);

    ~PipeWireBackend() override;
    PipeWireBackend(const PipeWireBackend&) = delete;
    PipeWireBackend& operator=(const PipeWireBackend&) = delete;

    Status setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                           const void* qualifier, uint32_t dataSize, const void* data) override;
    Status deviceIOInfo(ObjectID device, DeviceIOInfo& info) override;
    Status connectIO(ObjectID device, IOClient& client, std::unique_ptr<IOConnection>& connection) override;
    Status connectIOFor(ObjectID device, IOClient& client, bool input, bool output,
                        std::unique_ptr<IOConnection>& connection) override;

    // True while connected to a server.
    bool connected() const;

    struct Impl;

private:
    Status readTable(const std::function<Status(const DeviceTable&)>& read) override;
    Status admitListener(ObjectID object, const PropertyAddress& address) override;
    ListenerRegistry& listenerRegistry() override;

    explicit PipeWireBackend(std::unique_ptr<Impl> impl);
    static std::shared_ptr<PipeWireBackend> open(std::string& error, bool waitForServer);
    std::unique_ptr<Impl> impl_;
};

// What the driver controller needs to install this backend's driver: the fragment file carried in
// the resource directory, where PipeWire reads it system-wide, where the privileged copy is
// staged, and the user units to restart so that the user's server loads it (as the user, not as
// root; only those that exist on the system).
struct PipeWireDriverBundle {
    std::string bundleName;
    std::string bundledPath;
    std::string installPath;
    std::string stagingPath;
    std::vector<std::string> restartUnits;
};

// `resourceDirectory`: <prefix>/share/wexlo of the installed application.
PipeWireDriverBundle pipeWireDriverBundle(const std::string& resourceDirectory);

}  // namespace wexlo::hal
