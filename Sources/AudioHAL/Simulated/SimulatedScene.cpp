/*
 * Turns a JSON scene description into a running simulated audio system. loadSimulatedScene reads
 * the file and creates the system with the requested clocking, then applySimulatedScene adds the
 * driver, the devices with their sources and sinks, and finally the defaults.
 * startSceneMeetingApps reads the same file separately and starts the applications on a system
 * that already exists. Values pass through one typed lookup that supplies fallbacks and turns
 * wrong types into a SceneError naming the place.
 */
#include "AudioHAL/Simulated/SimulatedScene.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>
#include <type_traits>
#include <fstream>
#include <sstream>

#include "AudioHAL/PropertyAddress.h"

namespace wexlo::hal {

namespace {

using nlohmann::json;

// Returns the fallback only when the key is absent. A key that is present with an unusable value
// throws instead of silently taking the default; `where` goes in front of the message.
template <typename T>
T field(const json& object, const char* key, T fallback, const std::string& where) {
    if (!object.contains(key)) {
        return fallback;
    }
    const json& value = object.at(key);
    // For a uint32_t field 480 passes, while -1, 480.0 and 4294967296 are refused. A string skips
    // this test and fails in the conversion below. Bool is excluded because it also counts as an
    // unsigned integral type.
    if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
        // A count or seed: a negative or fractional number must not wrap into a huge one.
        if (value.is_number() &&
            (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<T>::max())) {
            throw SceneError(where + ": \"" + key + "\" must be a whole number from 0 to " +
                             std::to_string(std::numeric_limits<T>::max()));
        }
    }
    try {
        return value.get<T>();
    } catch (const json::exception&) {
        throw SceneError(where + ": \"" + key + "\" has the wrong type");
    }
}

// With base "/scenes", "speech.wav" becomes "/scenes/speech.wav". An absolute path is kept, and
// with an empty base a relative one stays relative to the working directory.
std::string resolvePath(const std::string& path, const std::string& baseDirectory) {
    std::filesystem::path p(path);
    if (p.is_relative() && !baseDirectory.empty()) {
        p = std::filesystem::path(baseDirectory) / p;
    }
    return p.string();
}

// Reads only the fields its type uses, so a stray "frequency" on a noise source is ignored. A
// missing type means silence, an unknown one is an error.
std::shared_ptr<InputSource> makeSource(const json& spec, const std::string& baseDirectory, const std::string& where) {
    const auto type = field<std::string>(spec, "type", "silence", where);
    if (type == "silence") {
        return makeSilenceSource();
    }
    if (type == "tone") {
        return makeToneSource(field<double>(spec, "frequency", 440.0, where),
                              field<float>(spec, "amplitude", 0.25f, where));
    }
    if (type == "noise") {
        return makeNoiseSource(field<float>(spec, "amplitude", 0.1f, where), field<uint64_t>(spec, "seed", 1, where));
    }
    if (type == "wav") {
        const auto path = field<std::string>(spec, "path", "", where);
        if (path.empty()) {
            throw SceneError(where + ": a wav source needs a \"path\"");
        }
        // A file that cannot be loaded is reported as a SceneError naming the device it was meant
        // for.
        try {
            return makeWavFileSource(resolvePath(path, baseDirectory), field<bool>(spec, "loop", true, where));
        } catch (const std::runtime_error& error) {
            throw SceneError(where + ": " + error.what());
        }
    }
    throw SceneError(where + ": unknown source type \"" + type + "\"");
}

// The sink's capacity is fixed here from the duration and the device's rate, so the caller passes
// the same channels and rate it gave the device.
std::shared_ptr<OutputSink> makeSink(const json& spec, uint32_t channels, double rate, const std::string& baseDirectory,
                                     const std::string& where) {
    const auto type = field<std::string>(spec, "type", "memory", where);
    const double seconds = field<double>(spec, "seconds", 60.0, where);
    // Written as a negated comparison so that NaN is refused too. 0 is refused and exactly 3600 is
    // accepted. The limit also bounds the frame count computed below.
    if (!(seconds > 0.0) || seconds > 3600.0) {
        throw SceneError(where + ": \"seconds\" must be within 0 and 3600");
    }
    // The default 60 seconds at 48000 Hz give 2880000 frames; a fraction of a frame is dropped.
    const auto frames = static_cast<uint64_t>(seconds * rate);
    if (type == "memory") {
        return std::make_shared<MemoryCaptureSink>(channels, frames);
    }
    if (type == "wav") {
        const auto path = field<std::string>(spec, "path", "", where);
        if (path.empty()) {
            throw SceneError(where + ": a wav sink needs a \"path\"");
        }
        return std::make_shared<WavFileSink>(resolvePath(path, baseDirectory), channels, frames);
    }
    throw SceneError(where + ": unknown sink type \"" + type + "\"");
}

}  // namespace

// Works in steps directly on `system`: when a later entry throws, what earlier entries added stays
// in place. The "clocking" and "meetingApps" keys are not looked at here.
void applySimulatedScene(SimulatedAudioSystem& system, std::string_view text, const std::string& baseDirectory) {
    json scene;
    try {
        scene = json::parse(text);
    } catch (const json::parse_error& error) {
        throw SceneError(std::string("scene is not valid JSON: ") + error.what());
    }
    if (!scene.is_object()) {
        throw SceneError("scene must be a JSON object");
    }
    if (scene.contains("driver")) {
        const json& driver = scene["driver"];
        // "installed" defaults to true, so an empty driver object installs the driver with the
        // spec's own defaults, while false has the same effect as leaving the key out.
        if (field<bool>(driver, "installed", true, "driver")) {
            SimulatedDriverSpec spec;
            spec.visible = field<bool>(driver, "visible", spec.visible, "driver");
            spec.sampleRate = field<double>(driver, "sampleRate", spec.sampleRate, "driver");
            spec.bufferFrames = field<uint32_t>(driver, "bufferFrames", spec.bufferFrames, "driver");
            spec.channels = field<uint32_t>(driver, "channels", spec.channels, "driver");
            try {
                system.installDriver(spec);
            } catch (const std::invalid_argument& error) {
                throw SceneError(std::string("driver: ") + error.what());
            }
        }
    }
    // A scene without "devices" yields an empty array and the loop does nothing.
    for (const json& entry : scene.value("devices", json::array())) {
        SimulatedDeviceSpec spec;
        spec.uid = field<std::string>(entry, "uid", "", "device");
        const std::string where = "device \"" + spec.uid + "\"";
        // The UID doubles as the display name when none is given.
        spec.name = field<std::string>(entry, "name", spec.uid, where);
        spec.inputChannels = field<uint32_t>(entry, "inputChannels", 0, where);
        spec.outputChannels = field<uint32_t>(entry, "outputChannels", 0, where);
        spec.sampleRate = field<double>(entry, "sampleRate", spec.sampleRate, where);
        spec.bufferFrames = field<uint32_t>(entry, "bufferFrames", spec.bufferFrames, where);
        try {
            // The device must be added before its source and sink, which are attached by UID. This
            // also lets addDevice refuse a bad rate or channel count before a sink is sized from
            // them.
            system.addDevice(spec);
        } catch (const std::invalid_argument& error) {
            throw SceneError(where + ": " + error.what());
        }
        if (entry.contains("source")) {
            if (spec.inputChannels == 0) {
                throw SceneError(where + ": a source needs input channels");
            }
            system.setInputSource(spec.uid, makeSource(entry["source"], baseDirectory, where));
        }
        if (entry.contains("sink")) {
            if (spec.outputChannels == 0) {
                throw SceneError(where + ": a sink needs output channels");
            }
            system.setOutputSink(spec.uid,
                                 makeSink(entry["sink"], spec.outputChannels, spec.sampleRate, baseDirectory, where));
        }
    }
    // Runs after the driver and the devices are in place, because a default has to name a device
    // the system already knows. An absent key leaves that direction's default alone.
    for (const auto& [key, scope] :
         {std::pair{"defaultInput", kScopeInput}, std::pair{"defaultOutput", kScopeOutput}}) {
        if (scene.contains(key)) {
            const auto uid = field<std::string>(scene, key, "", key);
            if (!system.setDefaultDevice(scope, uid)) {
                throw SceneError(std::string(key) + ": no device \"" + uid + "\"");
            }
        }
    }
}

// The text is read once but parsed twice: clocking is a constructor argument and must be known
// before the system exists, while the rest is applied afterwards.
std::shared_ptr<SimulatedAudioSystem> loadSimulatedScene(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw SceneError("cannot read scene " + path);
    }
    std::stringstream text;
    text << file.rdbuf();
    json peek;
    try {
        peek = json::parse(text.str());
    } catch (const json::parse_error& error) {
        throw SceneError(std::string("scene is not valid JSON: ") + error.what());
    }
    // A scene that is not an object gets the default here and is then rejected by
    // applySimulatedScene with a clearer message.
    const std::string clocking = peek.is_object() ? peek.value("clocking", "realtime") : "realtime";
    if (clocking != "realtime" && clocking != "manual") {
        throw SceneError("clocking must be \"realtime\" or \"manual\"");
    }
    auto system = std::make_shared<SimulatedAudioSystem>(
        clocking == "manual" ? SimulatedAudioSystem::Clocking::manual : SimulatedAudioSystem::Clocking::realtime);
    // Relative audio paths start from the scene file's folder. For a bare file name that folder is
    // empty, so they start from the working directory.
    applySimulatedScene(*system, text.str(), std::filesystem::path(path).parent_path().string());
    return system;
}

// The caller owns the returned applications. If a later entry is invalid, the ones already started
// are destroyed as the exception leaves this function.
std::vector<std::unique_ptr<SimulatedMeetingApp>> startSceneMeetingApps(
    const std::shared_ptr<SimulatedAudioSystem>& system, const std::string& path) {
    std::ifstream file(path);
    json scene;
    try {
        scene = json::parse(file);
    } catch (const json::exception& error) {
        throw SceneError(std::string("scene is not valid JSON: ") + error.what());
    }
    std::vector<std::unique_ptr<SimulatedMeetingApp>> apps;
    // A named empty array, so `entries` can refer either to it or to the scene's own array without
    // copying. Both must outlive the loop.
    const json none = json::array();
    const json& entries = scene.is_object() && scene.contains("meetingApps") ? scene["meetingApps"] : none;
    if (!entries.is_array()) throw SceneError("meetingApps must be an array");
    for (const json& entry : entries) {
        if (!entry.is_object()) throw SceneError("meetingApps: each entry must be an object");
        const auto pid = field<int32_t>(entry, "pid", 0, "meetingApps");
        const auto bundleID = field<std::string>(entry, "bundleID", "", "meetingApps");
        // The fallbacks 0 and "" are themselves invalid, so this one test covers missing values as
        // well as bad ones.
        if (pid <= 0 || bundleID.empty()) throw SceneError("meetingApps: an entry needs a positive pid and a bundleID");
        apps.push_back(std::make_unique<SimulatedMeetingApp>(system, pid, bundleID));
        apps.back()->start();
    }
    return apps;
}

}  // namespace wexlo::hal
