#include "tests/support/PulseAudioServer.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/TestWait.h"

namespace vrltest {

namespace {

bool onPath(const char* program) {
    return runCommand({"sh", "-c", std::string("command -v ") + program}) == 0;
}

}  // namespace

bool PulseAudioServer::available() {
    return onPath("pulseaudio") && onPath("pactl") && onPath("paplay") && onPath("parecord");
}

PulseAudioServer::PulseAudioServer() {
    const char* old = std::getenv("PULSE_SERVER");
    hadServer_ = old != nullptr;
    if (old) oldServer_ = old;
    setenv("PULSE_SERVER", ("unix:" + dir_.path() + "native").c_str(), 1);
    // As root the daemon warns that it is not meant to run so; the warning
    // is harmless for a private daemon.
    daemon_ = ChildProcess({"env", "PULSE_RUNTIME_PATH=" + dir_.path(), "HOME=" + dir_.path(), "pulseaudio", "-n",
                            "--exit-idle-time=-1", "--daemonize=no", "--disable-shm=yes", "--log-target=stderr",
                            "--log-level=error", "-L", "module-native-protocol-unix", "-L",
                            std::string("module-null-sink sink_name=kit_sink sink_properties=device.description=") +
                                kSinkDescription,
                            "-L",
                            std::string("module-null-sink sink_name=kit_mic sink_properties=device.description=") +
                                kMicSinkDescription,
                            "-L",
                            std::string("module-remap-source master=kit_mic.monitor source_name=kit_src "
                                        "source_properties=device.description=") +
                                kSourceDescription,
                            });
    const bool up = vrl::test::waitUntil([this] { return pactl({"info"}) == 0; }, std::chrono::milliseconds(10000));
    if (!up) {
        daemon_.stop();
        throw std::runtime_error("private pulseaudio did not come up");
    }
    pactl({"set-default-sink", "kit_sink"});
    pactl({"set-default-source", "kit_src"});
}

PulseAudioServer::~PulseAudioServer() {
    daemon_.stop();
    if (hadServer_) {
        setenv("PULSE_SERVER", oldServer_.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

int PulseAudioServer::pactl(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output);
}

int PulseAudioServer::loadNullSink(const std::string& name, const std::string& description) const {
    std::string out;
    if (pactl({"load-module", "module-null-sink", "sink_name=" + name, "sink_properties=device.description=" + description},
              &out) != 0) {
        return -1;
    }
    try {
        return std::stoi(out);
    } catch (const std::exception&) {
        return -1;
    }
}

bool PulseAudioServer::unloadModule(int index) const {
    return index >= 0 && pactl({"unload-module", std::to_string(index)}) == 0;
}

}  // namespace vrltest
