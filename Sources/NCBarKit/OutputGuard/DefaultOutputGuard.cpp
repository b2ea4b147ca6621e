#include "NCBarKit/OutputGuard/DefaultOutputGuard.h"

#include <QPointer>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCBarKit/Routes/Selection.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/VirtualMic.h"
#include "NCCore/Devices/VirtualSpeaker.h"

namespace wexlo {

namespace {
const hal::PropertyAddress kDefaultOutput{hal::kPropertyDefaultOutputDevice};

std::vector<AudioDeviceInfo> listedDevices() {
    try {
        return DeviceFinder::allDevices();
    } catch (const DeviceError&) {
        return {};
    }
}
}  // namespace

DefaultOutputGuard::DefaultOutputGuard(std::function<std::optional<std::string>()> preferredFallbackUID,
                                       std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent)
    : QObject(parent), preferredFallbackUID_(std::move(preferredFallbackUID)), mainQueue_(std::move(mainQueue)) {}

DefaultOutputGuard::~DefaultOutputGuard() { stop(); }

void DefaultOutputGuard::start() {
    if (isRunning_) {
        return;
    }
    QPointer<DefaultOutputGuard> weak(this);
    auto listener = hal::makePropertyListener([weak](const std::vector<hal::PropertyAddress>&) {
        if (weak) {
            weak->checkCurrentDefaultOutput();
        }
    });
    if (hal::addPropertyListener(hal::kSystemObject, kDefaultOutput, mainQueue_, listener) == hal::kNoError) {
        listener_ = std::move(listener);
        isRunning_ = true;
    }
    checkCurrentDefaultOutput();
}

void DefaultOutputGuard::stop() {
    if (listener_) {
        hal::removePropertyListener(hal::kSystemObject, kDefaultOutput, mainQueue_, listener_);
        listener_.reset();
    }
    pendingWritebackUID_.reset();
    writebackUnconfirmed_ = false;
    isRunning_ = false;
}

void DefaultOutputGuard::setStatus(std::optional<std::string> status) {
    if (status != status_) {
        status_ = std::move(status);
        emit statusChanged();
    }
}

void DefaultOutputGuard::checkCurrentDefaultOutput() {
    AudioDeviceInfo current;
    try {
        current = currentDefaultOutput();
    } catch (const DeviceError& error) {
        setStatus("Could not check the default output guard: " + error.description());
        return;
    }
    const auto candidates = Selection::outputDevices(listedDevices());
    const auto decision = policy_.defaultOutputChanged(current, candidates,
                                                       preferredFallbackUID_ ? preferredFallbackUID_() : std::nullopt);
    const std::optional<std::string> message =
        decision.status ? std::optional<std::string>(decision.status->message()) : std::nullopt;
    // Our own write-back notifies us too; it must not wipe the message that explains it.
    const bool ownWriteback = pendingWritebackUID_ && *pendingWritebackUID_ == current.uid;
    const bool confirmsWriteback = ownWriteback && writebackUnconfirmed_;
    pendingWritebackUID_.reset();
    writebackUnconfirmed_ = false;
    if (!decision.writeBackUID) {
        if (!ownWriteback) {
            setStatus(message);
        }
        if (confirmsWriteback && onWriteback) {
            onWriteback();
        }
        return;
    }
    try {
        setDefaultOutput(*decision.writeBackUID);
    } catch (const DeviceError& error) {
        setStatus("Could not restore the default output: " + error.description());
        return;
    }
    pendingWritebackUID_ = decision.writeBackUID;
    setStatus(message);
    // The audio server may make the write effective later, without us waiting for it: those who
    // follow the default hear of it once it reads back.
    bool confirmed = false;
    try {
        confirmed = currentDefaultOutput().uid == *decision.writeBackUID;
    } catch (const DeviceError&) {
    }
    if (!confirmed) {
        writebackUnconfirmed_ = true;
        return;
    }
    if (onWriteback) {
        onWriteback();
    }
}

AudioDeviceInfo DefaultOutputGuard::currentDefaultOutput() {
    hal::ObjectID id = hal::kUnknownObject;
    if (hal::Status status = hal::getPropertyValue(hal::kSystemObject, kDefaultOutput, id); status != hal::kNoError) {
        throw DeviceError::osStatus("reading system default output", status);
    }
    const auto devices = listedDevices();
    for (const auto& device : devices) {
        if (device.id == id) {
            return device;
        }
    }
    for (std::string_view uid : {VirtualSpeaker::preferredUID, VirtualMic::preferredUID}) {
        try {
            AudioDeviceInfo device = DeviceFinder::resolveByUID(std::string(uid));
            if (device.id == id) {
                return device;
            }
        } catch (const DeviceError&) {
        }
    }
    throw DeviceError::notFound("system default output", devices);
}

void DefaultOutputGuard::setDefaultOutput(const std::string& uid) {
    const AudioDeviceInfo device = DeviceFinder::resolveByUID(uid);
    const hal::ObjectID id = device.id;
    if (hal::Status status = hal::setPropertyValue(hal::kSystemObject, kDefaultOutput, id); status != hal::kNoError) {
        throw DeviceError::osStatus("setting system default output to \"" + uid + "\"", status);
    }
}

}  // namespace wexlo
