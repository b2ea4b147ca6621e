/*
 * Finds one device by its UID and reports whether IO runs on it. A listener on the system object's
 * device list calls refresh, which looks up the device's current ID and moves a second listener
 * onto it. That second listener calls publish, which reads the running flag and announces the
 * state when it differs from the last one. Refresh does nothing before start or after stop.
 */
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"

#include <QPointer>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/VirtualSpeaker.h"

namespace wexlo {

namespace {
const hal::PropertyAddress kDevices{hal::kPropertyDevices};
const hal::PropertyAddress kRunningSomewhere{hal::kPropertyDeviceIsRunningSomewhere};
}  // namespace

SpeakerIOMonitor::SpeakerIOMonitor(std::shared_ptr<hal::DispatchQueue> mainQueue, DiagnosticLog log, QObject* parent)
    : QObject(parent), mainQueue_(std::move(mainQueue)), log_(std::move(log)) {}

SpeakerIOMonitor::~SpeakerIOMonitor() { stop(); }

void SpeakerIOMonitor::start() {
    if (started_) {
        return;
    }
    started_ = true;
    // The listener may run later from the queue, so it holds a QPointer, which turns null once the
    // monitor is destroyed.
    QPointer<SpeakerIOMonitor> weak(this);
    auto listener = hal::makePropertyListener([weak](const std::vector<hal::PropertyAddress>&) {
        if (weak) {
            weak->refresh();
        }
    });
    if (hal::addPropertyListener(hal::kSystemObject, kDevices, mainQueue_, listener) == hal::kNoError) {
        deviceListListener_ = std::move(listener);
    }
    // Finds a device that already exists, without waiting for the device list to change.
    refresh();
}

void SpeakerIOMonitor::stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    // Must come before deviceID_ is cleared, because removal needs the ID the listener was added
    // to.
    removeRunningListener();
    deviceID_.reset();
    if (deviceListListener_) {
        hal::removePropertyListener(hal::kSystemObject, kDevices, mainQueue_, deviceListListener_);
        deviceListListener_.reset();
    }
}

void SpeakerIOMonitor::refresh() {
    if (!started_) {
        return;
    }
    // A DeviceError leaves this empty, so a failed lookup counts as an absent device.
    std::optional<hal::ObjectID> found;
    try {
        found = DeviceFinder::resolveByUID(std::string(VirtualSpeaker::preferredUID)).id;
    } catch (const DeviceError&) {
    }
    if (!found) {
        if (deviceID_) {
            removeRunningListener();
            deviceID_.reset();
        }
    } else if (found != deviceID_) {
        // With deviceID_ 40 and found 57, the listener leaves 40 before deviceID_ becomes 57. An
        // unchanged ID skips this branch, so repeated refreshes do not stack listeners.
        removeRunningListener();
        deviceID_ = found;
        QPointer<SpeakerIOMonitor> weak(this);
        auto listener = hal::makePropertyListener([weak](const std::vector<hal::PropertyAddress>&) {
            if (weak) {
                weak->publish();
            }
        });
        if (hal::addPropertyListener(*found, kRunningSomewhere, mainQueue_, listener) == hal::kNoError) {
            runningListener_ = std::move(listener);
        }
    }
    publish();
}

void SpeakerIOMonitor::removeRunningListener() {
    if (runningListener_ && deviceID_) {
        hal::removePropertyListener(*deviceID_, kRunningSomewhere, mainQueue_, runningListener_);
    }
    runningListener_.reset();
}

void SpeakerIOMonitor::publish() {
    SpeakerIOState next = SpeakerIOState::unavailable;
    if (deviceID_) {
        uint32_t running = 0;
        if (hal::getPropertyValue(*deviceID_, kRunningSomewhere, running) == hal::kNoError) {
            next = running != 0 ? SpeakerIOState::running : SpeakerIOState::stopped;
        }
    }
    // The journal starts empty while state_ starts as unavailable: with no device, the first call
    // logs "start -> unavailable" but emits no signal.
    if (next != journal_.last) {
        const std::string_view previous = journal_.last ? speakerIOStateName(*journal_.last) : "start";
        journal_.last = next;
        log_("speaker playback IO: " + std::string(previous) + " -> " + std::string(speakerIOStateName(next)));
    }
    if (next != state_) {
        // Stored before the signal, so a handler that calls state() sees the new value.
        state_ = next;
        emit stateChanged();
        if (onStateChange) {
            onStateChange(next);
        }
    }
}

}  // namespace wexlo
