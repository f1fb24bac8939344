/*
 * Starts a private PulseAudio daemon, points this process's environment at its socket and controls
 * it by running pactl. The constructor saves and sets the variables first, then starts the daemon
 * and polls until the devices of the chosen layout are listed. The destructor stops the daemon and
 * puts the variables back. The environment belongs to the whole process, so servers whose
 * lifetimes overlap must end in the reverse order of their creation.
 */
#include "tests/support/PulseAudioServer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/TestWait.h"

namespace vrltest {

namespace {

constexpr std::chrono::milliseconds kStartWait{10000};

// The name becomes part of a shell command, so it must be a plain word.
bool onPath(const char* program) { return runCommand({"sh", "-c", std::string("command -v ") + program}) == 0; }

// Names in the second column of `pactl list short <what>`.
std::vector<std::string> shortNames(const PulseAudioServer& s, const std::string& what) {
    std::string out;
    std::vector<std::string> names;
    // A failed pactl gives an empty list, which the polling in the constructor takes as not ready
    // yet.
    if (s.pactl({"list", "short", what}, &out) != 0) return names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name) names.push_back(name);
    }
    return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

bool PulseAudioServer::available() {
    return onPath("pulseaudio") && onPath("pactl") && onPath("paplay") && onPath("parecord");
}

PulseAudioServer::PulseAudioServer(Layout layout) {
    const std::string run = dir_.file("run");
    ::mkdir(run.c_str(), 0700);
    const std::string socket = dir_.file("native");
    address_ = "unix:" + socket;
    // This process's clients and the tools it starts: this server only, no
    // daemon of their own when it is gone, and their cookie kept here rather
    // than in the user's home.
    const std::string clientConfig = dir_.file("client.conf");
    std::ofstream(clientConfig) << "autospawn = no\n";
    const std::pair<const char*, std::string> variables[] = {
        {"PULSE_SERVER", address_}, {"PULSE_CLIENTCONFIG", clientConfig}, {"PULSE_COOKIE", dir_.file("cookie")}};
    for (const auto& v : variables) {
        const char* old = std::getenv(v.first);
        // Copies the old value before setenv, which may invalidate the pointer from getenv. The
        // flag tells an unset variable from an empty one, so that the destructor can restore
        // either.
        savedEnv_.push_back({v.first, old != nullptr, old ? old : ""});
        ::setenv(v.first, v.second.c_str(), 1);
    }

    // As root the daemon warns that it is not meant to run so; the warning
    // is harmless for a private daemon.
    std::vector<std::string> argv{"env", "PULSE_RUNTIME_PATH=" + run, "XDG_RUNTIME_DIR=" + run, "HOME=" + dir_.path(),
                                  "pulseaudio", "-n", "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                                  "--disable-shm=yes", "--log-target=stderr", "--log-level=error", "-L",
                                  "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
    // With -n the daemon skips its default script, so it has just the modules named by -L: the
    // socket above and the devices added here.
    if (layout == Layout::oneNullSink) {
        argv.insert(argv.end(), {"-L", std::string("module-null-sink sink_name=") + kBaseSink});
    } else if (layout == Layout::microphoneOnly) {
        argv.insert(argv.end(),
                    {"-L", std::string("module-null-source source_name=kit_src description=") + kSourceDescription});
    } else if (layout == Layout::kitDevices) {
        // The order matters: the remapped source takes kit_mic.monitor as its master, so the
        // kit_mic sink has to be loaded before it.
        argv.insert(argv.end(),
                    {"-L",
                     std::string("module-null-sink sink_name=kit_sink sink_properties=device.description=") +
                         kSinkDescription,
                     "-L",
                     std::string("module-null-sink sink_name=kit_mic sink_properties=device.description=") +
                         kMicSinkDescription,
                     "-L",
                     std::string("module-remap-source master=kit_mic.monitor source_name=kit_src "
                                 "source_properties=device.description=") +
                         kSourceDescription});
    }
    daemon_ = ChildProcess(argv);
    // The socket answers before the later modules have loaded: wait for the
    // devices themselves.
    ready_ = vrl::test::waitUntil([&] { return devicesExist(layout); }, kStartWait);
    // The defaults can be set only once both devices exist, and the server counts as ready only if
    // both commands succeed.
    if (ready_ && layout == Layout::kitDevices) {
        ready_ = pactl({"set-default-sink", "kit_sink"}) == 0 && pactl({"set-default-source", "kit_src"}) == 0;
    }
    // After a failed start no daemon is left running, but the variables stay set until the
    // destructor.
    if (!ready_) stop();
}

PulseAudioServer::~PulseAudioServer() {
    stop();
    for (const auto& v : savedEnv_) {
        if (v.had) {
            ::setenv(v.name.c_str(), v.value.c_str(), 1);
        } else {
            ::unsetenv(v.name.c_str());
        }
    }
}

// A layout without devices has nothing to look for in the lists, so an answer to `pactl info` is
// enough. The others need each of their devices by name.
bool PulseAudioServer::devicesExist(Layout layout) const {
    if (layout == Layout::nothing) return pactl({"info"}) == 0;
    if (layout == Layout::microphoneOnly) return has(shortNames(*this, "sources"), "kit_src");
    const std::vector<std::string> sinks = shortNames(*this, "sinks");
    if (layout == Layout::oneNullSink) return has(sinks, kBaseSink);
    return has(sinks, "kit_sink") && has(sinks, "kit_mic") && has(shortNames(*this, "sources"), "kit_src");
}

// Can be called again without effect. ready_ is left alone, so ready() tells how the start went,
// not whether the daemon still runs.
void PulseAudioServer::stop() {
    if (daemon_.running()) daemon_.stop();
}

// The command does not name the server: pactl finds it through PULSE_SERVER, which the constructor
// sets before its first call.
int PulseAudioServer::pactl(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output);
}

// pactl prints the new module's index, and stoi reads the number and ignores the line end after
// it. Output without a number makes stoi throw and gives -1.
int PulseAudioServer::loadModule(const std::string& name, const std::string& args) const {
    std::string out;
    if (pactl({"load-module", name, args}, &out) != 0) return -1;
    try {
        return std::stoi(out);
    } catch (const std::exception&) {
        return -1;
    }
}

// The description goes into the module arguments without quotes, so it must not contain spaces.
int PulseAudioServer::loadNullSink(const std::string& name, const std::string& description) const {
    return loadModule("module-null-sink", "sink_name=" + name + " sink_properties=device.description=" + description);
}

// The sink comes first because the source is built on its monitor: for sink "mic2" the master is
// "mic2.monitor". If only the source fails, the result is false and the sink stays loaded.
bool PulseAudioServer::loadMicrophone(const std::string& sink, const std::string& source,
                                      const std::string& description) const {
    return loadNullSink(sink, sink) >= 0 &&
           loadModule("module-remap-source", "master=" + sink + ".monitor source_name=" + source +
                                                 " source_properties=device.description=" + description) >= 0;
}

// Refuses negative indexes, so the -1 of a failed load can be passed in and simply gives false.
bool PulseAudioServer::unloadModule(int index) const {
    return index >= 0 && pactl({"unload-module", std::to_string(index)}) == 0;
}

}  // namespace vrltest
