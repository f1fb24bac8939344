// One kit of a two-process audio call on real devices: an audio engine on
// the SDL back-end (over whatever SDL_AUDIODRIVER and PULSE_SERVER the test
// set), on a media session over the test service's relay.
//
//   sdl_call_kit --uid U --peer P --relay 127.0.0.1:PORT,PUBKEY [--mic NAME] [--speaker NAME]
//
// The microphone and the speaker are the named devices (SDL's names: the
// device descriptions) or the system defaults. Prints "KIT-STARTED <wall ms>" once the
// engine runs and "KIT-STOPPED jitter_added_ms=<ms>" after SIGTERM (the delay the
// receive jitter buffer put in front of the peer's frames); its log goes to
// standard error.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"

namespace {

constexpr int64_t kSessionId = enginecall::kSid;
constexpr auto kRegisterWait = std::chrono::seconds(20);
constexpr int kMaxLifeSeconds = 300;

FILE* g_protocol = stdout;

void say(const std::string& line) {
    std::fprintf(g_protocol, "KIT-%s\n", line.c_str());
    std::fflush(g_protocol);
}

VRLDeviceId entry(const std::string& name, bool isDefault) {
    VRLDeviceId d;
    d.name = name;
    d.deviceName = name;
    d.id = isDefault ? "-1" : name;
    d.isSystemDefault = isDefault;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    signal(SIGPIPE, SIG_IGN);
    setenv("TZ", "UTC", 0);
    tzset();
    const int protocolFd = dup(STDOUT_FILENO);
    if (protocolFd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
        if (FILE* f = fdopen(protocolFd, "w")) g_protocol = f;
    }
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strncmp(argv[i], "--", 2) == 0) args[argv[i] + 2] = argv[i + 1];
    const long long uid = std::atoll(args["uid"].c_str());
    const long long peer = std::atoll(args["peer"].c_str());
    const std::string relay = args["relay"];
    const size_t comma = relay.find(',');
    if (uid <= 0 || peer <= 0 || comma == std::string::npos) {
        say("ERROR usage");
        return 2;
    }
    if (SDLAudioInit() != 0) {
        say("ERROR sdl");
        return 2;
    }
    VRLDispatch::sharedInst().init(2);
    static const OXAudioDeviceCImpl sdlTable = getSDLOXAudioDeviceCImpl();
    int jitterAddedMs = 0;
    {
        relaytest::RelaySocketMember member(uid, kSessionId, {{relay.substr(0, comma), relay.substr(comma + 1)}});
        if (!member.waitRegistered({0}, kRegisterWait)) {
            say("ERROR register");
            return 3;
        }
        enginecall::Kit kit(uid, std::make_shared<VRLUdpSocketSessionSocket>(member.socket, member.network),
                            member.metrix, std::make_shared<OXMemoryAudioScript>());
        kit.engine->deviceTable = &sdlTable;
        const VRLDeviceId def = entry("Default", true);
        const std::string mic = args["mic"];
        const VRLDeviceId micId = mic.empty() ? def : entry(mic, false);
        kit.manager->setMicrophones({def, micId}, micId);
        const std::string speaker = args["speaker"];
        const VRLDeviceId spk = speaker.empty() ? def : entry(speaker, false);
        kit.manager->setSpeakers({def, spk}, spk);
        kit.start();
        say("STARTED " + std::to_string(vrl::KitClock::wallMs()));
        timespec limit{kMaxLifeSeconds, 0};
        for (;;) {
            const int sig = sigtimedwait(&term, nullptr, &limit);
            if (sig == SIGTERM || (sig < 0 && errno == EAGAIN)) break;
        }
        if (auto in = kit.engine->receiveSessionOf(peer))
            jitterAddedMs = in->getJitterBufferAddedDelayMs();
        kit.engine->Stop();
    }
    relaytest::awaitRelaySocketsClosed();
    SDLAudioUnit();
    say("STOPPED jitter_added_ms=" + std::to_string(jitterAddedMs));
    return 0;
}
