/*
 * Asks the audio server which other processes record from the virtual microphone and what they do
 * with their output. Both entry points resolve the microphone's UID to a device id, walk the
 * process list and keep the processes whose input devices include that id. An empty optional means
 * the question could not be answered, which callers must keep apart from a plain no. Nothing is
 * cached, so each call reads the server again.
 */
#include "NCBarKit/WakeRecovery/MeetingOutputProbe.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/VirtualMic.h"
#include "NCCore/Devices/VirtualSpeaker.h"

namespace wexlo {
namespace {

// Turns a DeviceError into an empty result; other exceptions pass through.
std::optional<AudioDeviceID> resolved(std::string_view uid) {
    try {
        return DeviceFinder::resolveByUID(std::string(uid)).id;
    } catch (const DeviceError&) {
        return std::nullopt;
    }
}

// An empty optional means the read failed, while an empty vector means the server listed no
// process.
std::optional<std::vector<hal::ObjectID>> processObjects() {
    std::vector<hal::ObjectID> processes;
    if (hal::getPropertyArray(hal::kSystemObject, {hal::kPropertyProcessObjectList}, processes) != hal::kNoError) {
        return std::nullopt;
    }
    return processes;
}

std::optional<int32_t> pidOf(hal::ObjectID process) {
    int32_t pid = 0;
    if (hal::getPropertyValue(process, {hal::kPropertyProcessPID}, pid) != hal::kNoError) {
        return std::nullopt;
    }
    return pid;
}

// A process whose pid cannot be read counts as another process and is still examined.
bool isThisProcess(hal::ObjectID process) {
    const auto pid = pidOf(process);
    return pid && *pid == static_cast<int32_t>(getpid());
}

// A failed read looks like a process without devices in this scope, so one bad process does not
// end the walk.
std::vector<hal::ObjectID> devicesOf(hal::ObjectID process, hal::PropertyScope scope) {
    std::vector<hal::ObjectID> devices;
    if (hal::getPropertyArray(process, {hal::kPropertyProcessDevices, scope}, devices) != hal::kNoError) {
        return {};
    }
    return devices;
}

bool rendersOutput(hal::ObjectID process) {
    uint32_t running = 0;
    return hal::getPropertyValue(process, {hal::kPropertyProcessIsRunningOutput}, running) == hal::kNoError &&
           running != 0;
}

bool contains(const std::vector<hal::ObjectID>& devices, hal::ObjectID device) {
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

}  // namespace

std::optional<bool> MeetingOutputProbe::meetingRenderingOutput() {
    const auto mic = resolved(VirtualMic::preferredUID);
    if (!mic) {
        return std::nullopt;
    }
    const auto processes = processObjects();
    if (!processes || processes->empty()) {
        return std::nullopt;
    }
    for (hal::ObjectID process : *processes) {
        if (isThisProcess(process)) {
            continue;
        }
        // Both must hold for the same process: one that only records and another that only plays
        // give false together.
        if (contains(devicesOf(process, hal::kScopeInput), *mic) && rendersOutput(process)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> MeetingOutputProbe::blinkContextDescription() {
    const auto mic = resolved(VirtualMic::preferredUID);
    if (!mic) {
        return std::nullopt;
    }
    const auto processes = processObjects();
    // Unlike in meetingRenderingOutput(), an empty list is not a failure here; it ends in the "no
    // process holds" text.
    if (!processes) {
        return std::nullopt;
    }
    // May be empty; each output device is then marked "(other)".
    const auto speaker = resolved(VirtualSpeaker::preferredUID);
    std::string description;
    for (hal::ObjectID process : *processes) {
        if (isThisProcess(process) || !contains(devicesOf(process, hal::kScopeInput), *mic)) {
            continue;
        }
        const auto pid = pidOf(process);
        std::string bundle;
        if (hal::getPropertyString(process, {hal::kPropertyProcessBundleID}, bundle) != hal::kNoError ||
            bundle.empty()) {
            bundle = "?";
        }
        std::string outputs;
        for (hal::ObjectID device : devicesOf(process, hal::kScopeOutput)) {
            if (!outputs.empty()) {
                outputs += ", ";
            }
            outputs += std::to_string(device) + (speaker && device == *speaker ? "(wexlo-speaker)" : "(other)");
        }
        if (!description.empty()) {
            description += "; ";
        }
        // An entry reads, for example, "pid=812 bundle=? runningOutput=1
        // outputs=[41(wexlo-speaker), 57(other)]".
        description += "pid=" + (pid ? std::to_string(*pid) : std::string("?")) + " bundle=" + bundle +
                       " runningOutput=" + (rendersOutput(process) ? "1" : "0") + " outputs=[" + outputs + "]";
    }
    return description.empty() ? std::string("no process holds Wexlo Mic") : description;
}

}  // namespace wexlo
