/*
 * Keeps the list of simulated client processes, keyed by pid, and tells listeners when it changes.
 * Each method that changes the list works in two steps: it edits processes_ and collects the
 * changes under mutex_, then calls notify once the lock is released, so a listener that calls back
 * in does not find the mutex held by its own thread.
 */
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

#include <algorithm>
#include <stdexcept>

#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedClock.h"
#include "AudioHAL/Simulated/SimulatedDevice.h"

namespace wexlo::hal {

// The caller must hold mutex_ and use the pointer only while holding it, because it points into
// processes_.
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
        // The pid check comes before an ID is taken, so a refused spec leaves the system as it
        // was.
        for (const auto& process : processes_) {
            if (process.spec.pid == spec.pid) {
                throw std::invalid_argument("a simulated process with pid " + std::to_string(spec.pid) +
                                            " is already present");
            }
        }
        const SystemState before = systemStateLocked();
        id = nextID_++;
        processes_.push_back({id, spec});
        // The changes come from comparing the state before and after, so the earlier snapshot must
        // be taken before the edit.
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
        auto it =
            std::find_if(processes_.begin(), processes_.end(), [pid](const Process& p) { return p.spec.pid == pid; });
        if (it == processes_.end()) {
            return false;
        }
        // Compared before the new flags are stored, so only a flag that differs is reported. Going
        // from input only to input and output queues one change, for running output.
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

}  // namespace wexlo::hal
