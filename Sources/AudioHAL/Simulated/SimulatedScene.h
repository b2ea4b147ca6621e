#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <vector>

#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "AudioHAL/Simulated/SimulatedMeetingApp.h"

namespace wexlo::hal {

class SceneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds a simulated system from a scene file:
// {
//   "clocking": "realtime" | "manual",                       (default "realtime")
//   "driver": { "installed": true, "visible": true, "sampleRate": 48000,
//               "bufferFrames": 480, "channels": 2 },        (optional)
//   "devices": [ { "uid": "...", "name": "...", "inputChannels": 1, "outputChannels": 2,
//                  "sampleRate": 48000, "bufferFrames": 480,
//                  "source": { "type": "silence" | "tone" | "noise" | "wav",
//                              "frequency": 440, "amplitude": 0.25, "seed": 1,
//                              "path": "speech.wav", "loop": true },
//                  "sink": { "type": "memory" | "wav", "path": "out.wav", "seconds": 60 } } ],
//   "defaultInput": "uid", "defaultOutput": "uid"
// }
// Relative paths are taken from the scene file's folder. Throws SceneError naming the problem.
std::shared_ptr<SimulatedAudioSystem> loadSimulatedScene(const std::string& path);
// The same from text, onto an existing system; `baseDirectory` resolves relative paths.
void applySimulatedScene(SimulatedAudioSystem& system, std::string_view json, const std::string& baseDirectory);

// The scene file's meeting applications ("meetingApps": [ { "pid": 4242, "bundleID": "..." } ]),
// started on `system`: each plays a tone into "Wexlo Speaker" and records "Wexlo Mic" for as long
// as the caller keeps it. Throws SceneError naming the problem.
std::vector<std::unique_ptr<SimulatedMeetingApp>> startSceneMeetingApps(
    const std::shared_ptr<SimulatedAudioSystem>& system, const std::string& path);

}  // namespace wexlo::hal
