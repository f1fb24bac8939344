#include "OXKit/assembly/SdlAudioStart.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// SDL's name of its PulseAudio back-end; SDL compares driver names without
// regard to case.
constexpr const char* kPulseDriver = "pulseaudio";
constexpr const char* kAlwaysSinkModule = "module-always-sink";

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether SDL may start its PulseAudio back-end under the user's choice of
// drivers (a comma-separated list; none chosen: SDL tries PulseAudio first).
bool pulseMayStart(const std::string& chosen) {
    return chosen.empty() || lowerCase(chosen).find(kPulseDriver) != std::string::npos;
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
