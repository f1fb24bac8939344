#pragma once
// A private PulseAudio daemon for one test: its own runtime folder and home,
// no configuration file, only a local socket, never exits while idle, stopped
// by its pid. The test process and the children it starts reach it through
// PULSE_SERVER, set while the object lives (and the process's own client
// never spawns a daemon of its own when this one goes away).
//
// Two layouts of devices:
// - kitDevices: the null sink "kit_sink" (the default sink; its monitor
//   records what the kit plays) and the null sink "kit_mic" whose monitor is
//   remapped to the source "kit_src" (the default source; what a test plays
//   into "kit_mic" is what the kit captures);
// - oneNullSink: the null sink "base" alone, for tests that build the device
//   lists up themselves;
// - microphoneOnly: the null source "kit_src" alone, a server without any
//   output (and so without a default sink);
// - nothing: a server without any device.
// The server is ready once it answers and every device of its layout exists.

#include <string>
#include <vector>

#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace vrltest {

class PulseAudioServer {
public:
    enum class Layout { kitDevices, oneNullSink, microphoneOnly, nothing };

    static constexpr const char* kSinkDescription = "KitSink";
    static constexpr const char* kMicSinkDescription = "KitMic";
    static constexpr const char* kSourceDescription = "KitSource";
    static constexpr const char* kBaseSink = "base";

    explicit PulseAudioServer(Layout layout = Layout::kitDevices);
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // Whether the pulseaudio, pactl, paplay and parecord programs exist.
    static bool available();

    bool ready() const { return ready_; }
    const std::string& dir() const { return dir_.path(); }
    const std::string& serverAddress() const { return address_; }
    // Runs pactl with `args` against this server; its exit status.
    int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // Loads a module; its index, -1 on failure.
    int loadModule(const std::string& name, const std::string& args) const;
    // Loads another null sink; its module index, -1 on failure.
    int loadNullSink(const std::string& name, const std::string& description) const;
    // Loads a null sink and a source over its monitor: a microphone (not
    // itself a monitor) that hears what is played into the sink.
    bool loadMicrophone(const std::string& sink, const std::string& source, const std::string& description) const;
    bool unloadModule(int index) const;
    // Stops the daemon (a server that goes away mid-call).
    void stop();
    pid_t pid() const { return daemon_.pid(); }

private:
    bool devicesExist(Layout layout) const;

    TestDataDir dir_;
    std::string address_;
    struct SavedVariable {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<SavedVariable> savedEnv_;
    ChildProcess daemon_;
    bool ready_ = false;
};

}  // namespace vrltest
