/*
 * Attaches IO clients to a device's slots and takes them off again. connectIO fills a slot while
 * the clock is paused and returns a connection whose destructor calls disconnect. The connection
 * shares ownership of the device, so it can outlive the device's removal from the system.
 */
#include "AudioHAL/Simulated/SimulatedIOConnection.h"

#include "AudioHAL/Simulated/SimulatedClock.h"
#include "AudioHAL/Simulated/SimulatedDevice.h"

namespace wexlo::hal {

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
            // Takes the first free slot; with the 16 slots full, the call fails and nothing has
            // changed. A realtime clock may call the client before connectIO returns.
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
        // connection should arrive empty: replacing an old one here would run its destructor, and
        // disconnect takes mutex_ again.
        connection = std::make_unique<SimulatedIOConnection>(*this, device, &client);
    }
    notify(changes);
    return kNoError;
}

void SimulatedAudioSystem::disconnect(const std::shared_ptr<Device>& device, IOClient* client) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        // Once this returns on a thread outside the cycle, no cycle is still calling the client
        // through the freed slot.
        device->clock->withPaused([&] {
            for (auto& slot : device->clients) {
                if (slot == client) {
                    slot = nullptr;
                    break;
                }
            }
        });
        device->connections -= 1;
        // A device removed in the meantime has no listing left to report on, so its running state
        // is left alone.
        if (deviceLocked(device->id) == device) {
            updateRunningLocked(device, changes);
        }
    }
    notify(changes);
}

}  // namespace wexlo::hal
