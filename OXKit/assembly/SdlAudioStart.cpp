#include "OXKit/assembly/SdlAudioStart.h"

#include <strings.h>

#include <string>
#include <vector>

#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// The names SDL takes for its PulseAudio back-end: its own, and the short one
// SDL 1.2 used, which SDL 2 still accepts. SDL compares each whole, without
// regard to case.
constexpr const char* kPulseDriverNames[] = {"pulseaudio", "pulse"};
constexpr char kDriverListSeparator = ',';
constexpr const char* kAlwaysSinkModule = "module-always-sink";

bool namesPulse(const std::string& entry) {
    for (const char* name : kPulseDriverNames) {
        if (::strcasecmp(entry.c_str(), name) == 0) return true;
    }
    return false;
}

// Whether SDL may start its PulseAudio back-end under the user's choice of
// drivers, read as SDL reads it: a comma-separated list whose entries are
// taken as they stand (no blank trimmed; an empty one names nothing). None
// chosen: SDL tries PulseAudio first.
bool pulseMayStart(const std::string& chosen) {
    if (chosen.empty()) return true;
    size_t start = 0;
    for (;;) {
        const size_t end = chosen.find(kDriverListSeparator, start);
        if (namesPulse(chosen.substr(start, end == std::string::npos ? std::string::npos : end - start))) {
            return true;
        }
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The server keeps a sink from now on, unless it already does.
void keepASink(PulseAudioPort& server) {
    std::vector<PulseModuleInfo> modules;
    if (!server.listModules(modules)) return;
    for (const auto& m : modules) {
        if (m.name == kAlwaysSinkModule) return;
    }
    uint32_t index = PulseAudioPort::kInvalidIndex;
    if (server.loadModule(kAlwaysSinkModule, "", index)) {
        VRL_LOGI("the sound server keeps a sink while SDL's PulseAudio back-end runs: %s is module %u",
                 kAlwaysSinkModule, index);
    } else {
        VRL_LOGW("%s could not be loaded: SDL's PulseAudio back-end fails if the last sink goes", kAlwaysSinkModule);
    }
}

}  // namespace

int SdlAudioStart::run(PulseAudioPort& server) {
    const std::string chosen = SDLAudioDriverChosen();
    if (!pulseMayStart(chosen)) return SDLAudioInit();
    std::string sink, source;
    if (!server.defaultDeviceName(false, sink) || !server.defaultDeviceName(true, source)) {
        // No server answered: SDL's PulseAudio back-end does not start either.
        return SDLAudioInit();
    }
    if (chosen.empty() && (sink.empty() || source.empty())) {
        VRL_LOGI("the sound server has no default %s: SDL's audio starts over ALSA's default device",
                 sink.empty() ? "sink" : "source");
        return SDLAudioInitWithoutPulse();
    }
    keepASink(server);
    return SDLAudioInit();
}
