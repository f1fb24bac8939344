#pragma once
// A private PulseAudio daemon for one test: its own runtime folder and home,
// no configuration file, never exits while idle, and two null sinks: "kit_sink"
// (the default sink; its monitor records what the kit plays) and "kit_mic"
// whose monitor is remapped to the source "kit_src" (the default source; what
// a test plays into "kit_mic" is what the kit captures). The test process and
// the children it starts reach it through PULSE_SERVER, set while the object
// lives. Stopped by its pid.

#include <string>
#include <vector>

#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace vrltest {

class PulseAudioServer {
public:
    static constexpr const char* kSinkDescription = "KitSink";
    static constexpr const char* kMicSinkDescription = "KitMic";
    static constexpr const char* kSourceDescription = "KitSource";

    // Starts the daemon and waits until it answers; throws std::runtime_error
    // when it does not come up.
    PulseAudioServer();
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // Whether the pulseaudio, pactl, paplay and parecord programs exist.
    static bool available();

    const std::string& dir() const { return dir_.path(); }
    // Runs pactl with `args` against this server; its exit status.
    int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // Loads another null sink; returns the module index, -1 on failure.
    int loadNullSink(const std::string& name, const std::string& description) const;
    bool unloadModule(int index) const;

private:
    TestDataDir dir_;
    std::string oldServer_;
    bool hadServer_ = false;
    ChildProcess daemon_;
};

}  // namespace vrltest
