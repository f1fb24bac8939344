// The kit from an application's side, start to end: make the kit object,
// register it with a data directory, log in, place or answer a call, mute,
// switch the microphone, send data and a whiteboard command, hang up, log
// out. The last line holds the run's figures (login, call set-up and
// hang-up time, the process's CPU time).
//
// Run it twice against the same service, once as each side:
//   vrl_kit_example --env 127.0.0.1:8443 --account bob --answer
//   vrl_kit_example --env 127.0.0.1:8443 --account alice --call <bob's uid>
// --video-dump <dir> writes the other members' video into <dir> as it
// arrives (see VideoDump.h); --wait <seconds> sets the longest wait of each
// step (30 by default); --talk <seconds> how long the caller stays in the
// call (3 by default).
// The caller can also share its screen and the machine's sound into the
// call (--share-uid <the share's user id>), record the call
// (--record <file.mp4>) and push it live (--push rtmp://...): see
// ShareRecordPush.h.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/OXKit.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLKit/Call/VRLCallManagerProtocol.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "examples/kit/CallEvents.h"
#include "examples/kit/ExampleWhiteboard.h"
#include "examples/kit/ShareRecordPush.h"

namespace {

constexpr int kDefaultWaitSeconds = 30;
constexpr int kTalkSeconds = 3;
constexpr auto kResendEvery = std::chrono::milliseconds(250);
constexpr long long kUsPerMs = 1000;

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// User and system time of this process so far.
long long cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * kUsPerMs + t.tv_usec / kUsPerMs; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Options {
    std::string env, app = "A1", secret = "app-secret-1", dataDir = "/tmp/vrl_kit_example", account;
    std::string caFile;        // a private deployment's root certificate (PEM)
    bool localRelays = false;  // relays on this machine (a loopback service)
    long long callee = 0;  // 0: wait for a call and answer it
    std::string videoDumpDir;  // the other members' video as PGM files
    int waitSeconds = kDefaultWaitSeconds;  // the longest wait of each step
    int talkSeconds = kTalkSeconds;
    long long shareUid = 0;
    std::string recordPath, pushUrl;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--answer") continue;
        if (arg == "--local-relays") {
            o.localRelays = true;
            continue;
        }
        if (arg == "--ca") o.caFile = value;
        if (arg == "--env") o.env = value;
        if (arg == "--app") o.app = value;
        if (arg == "--secret") o.secret = value;
        if (arg == "--data-dir") o.dataDir = value;
        if (arg == "--account") o.account = value;
        if (arg == "--call") o.callee = std::atoll(value);
        if (arg == "--video-dump") o.videoDumpDir = value;
        if (arg == "--wait") o.waitSeconds = std::max(1, std::atoi(value));
        if (arg == "--talk") o.talkSeconds = std::max(1, std::atoi(value));
        if (arg == "--share-uid") o.shareUid = std::atoll(value);
        if (arg == "--record") o.recordPath = value;
        if (arg == "--push") o.pushUrl = value;
        ++i;
    }
    return o;
}

int fail(const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // One line per step, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Settings of the deployment, before the kit is made.
    if (!o.caFile.empty()) {
        VRLHttpSettings http = VRLHttpSettings::current();
        http.extraRootCaFile = o.caFile;
        VRLHttpSettings::set(http);
    }
    VRLSdwan::setAllowLocalRelays(o.localRelays);

    // 1. The kit object, registered: from here on it has its data directory
    //    (logs, stored accounts) and talks to the service named by --env.
    OXKit kit;
    kit.registerWithOption(o.app, o.secret, o.env, o.dataDir);

    // 2. Log in. The callback comes on another thread.
    std::promise<int> login;
    const auto loginStart = Clock::now();
    kit.loginDirect(0, o.account, [&login](int code) { login.set_value(code); });
    auto loggedIn = login.get_future();
    if (loggedIn.wait_for(std::chrono::seconds(o.waitSeconds)) != std::future_status::ready) return fail("login");
    if (const int code = loggedIn.get()) return fail(("login code " + std::to_string(code)).c_str());
    const long long loginMs = msSince(loginStart);
    const long long me = kit.getLoginManager()->currentAccount();
    std::printf("logged in as %lld\n", me);

    // 2b. The caller's screen share logs in under its own user id.
    ShareRecordPush extras(kit, {o.app, o.secret, o.env, o.dataDir, o.shareUid, o.recordPath, o.pushUrl,
                                 o.waitSeconds});
    if (!extras.readyShare()) return fail("screen share ready");

    // 3. Place the call, or wait for one and answer it.
    const auto calls = kit.getCallManager();
    const auto events = std::make_shared<CallEvents>();
    if (!o.videoDumpDir.empty()) events->videoDump = std::make_shared<const VideoDump>(o.videoDumpDir);
    calls->addDelegate(events);
    // A whiteboard shared by the call's members, registered once.
    const auto whiteboard = std::make_shared<ExampleWhiteboard>();
    whiteboard->registerWhiteboard(&kit);
    auto setupStart = Clock::now();
    if (o.callee != 0) {
        calls->callOneOne(o.callee, VRLCallMediaTypeVideo, nullptr, nullptr);
    } else {
        if (!CallEvents::waitFor([&] { return events->invitedBy != 0; }, o.waitSeconds)) return fail("no call came");
        std::printf("call from %lld\n", events->invitedBy.load());
        setupStart = Clock::now();
        calls->accept();
    }
    // A refused call ends the wait at once: it will not be established.
    CallEvents::waitFor([&] { return events->established || events->refused || events->ended; }, o.waitSeconds);
    if (!events->established) return fail(events->refused || events->ended ? "call refused" : "call set-up");
    const long long setupMs = msSince(setupStart);
    const long long inviteAtMs = o.callee != 0 ? CallEvents::monotonicMs(setupStart) : -1;
    std::printf("in call\n");
    // 3b. Share the screen, record, push live (the caller, when asked).
    if (!extras.start(calls)) return fail("share, record or push");

    // 4. Mute the microphone: the other side hears silence from here on.
    calls->setMute(true);
    std::printf("muted: %s\n", calls->isMuted() ? "yes" : "no");

    // 5. Switch the microphone: the running audio device follows.
    const auto devices = kit.getDeviceManager();
    const auto microphones = devices->getMicrophoneList();
    if (!microphones.empty()) {
        devices->selectMicrophone(microphones.back());
        std::printf("microphone: %s\n", microphones.back().name.c_str());
    }

    // 6. Send data and draw on the whiteboard. Both travel as datagrams and
    //    the other side's data path may open a moment after ours, so they
    //    are repeated (the other side prints the first that arrives): the
    //    caller until it has the callee's and has talked a while, the callee
    //    until the call ends.
    const std::string text = "hello from " + std::to_string(me);
    const std::vector<char> data(text.begin(), text.end());
    auto drawing = std::make_shared<VRLWhiteboardCommand>();
    drawing->sender = me;
    drawing->jsonObject = {{"shape", "line"}, {"from", {0, 0}}, {"to", {10, 10}}};
    const auto talkEnd = Clock::now() + std::chrono::seconds(o.talkSeconds);
    const auto giveUp = Clock::now() + std::chrono::seconds(o.waitSeconds);
    const auto caller = o.callee != 0;
    const auto doneTalking = [&] {
        if (!caller) return events->ended.load();
        return Clock::now() >= talkEnd && events->dataReceived && whiteboard->received;
    };
    while (!doneTalking() && Clock::now() < giveUp) {
        calls->sendAppData(data);
        whiteboard->sendCommand(drawing);
        std::this_thread::sleep_for(kResendEvery);
    }

    // 7. The caller stops sharing, recording and pushing, and hangs up; the
    //    other side sees the call end.
    if (!extras.stop()) return fail("stop share, record or push");
    const auto hangupStart = Clock::now();
    // With the share invited the call is a session of three: closing it
    // ends it for every member (a plain hang-up would leave B in it).
    if (caller && o.shareUid != 0) calls->hangupAndCloseSession();
    if (caller && o.shareUid == 0) calls->hangup();
    if (!CallEvents::waitFor([&] { return events->ended.load(); }, o.waitSeconds)) return fail("hang-up");
    const long long hangupMs = caller ? msSince(hangupStart) : -1;
    const long long hangupAtMs = caller ? CallEvents::monotonicMs(hangupStart) : -1;
    std::printf("call ended\n");
    whiteboard->unRegisterWhiteboard();

    // 8. Log out, then let the kit object close the stack.
    std::promise<int> logout;
    kit.getLoginManager()->logout([&logout](int code) { logout.set_value(code); });
    logout.get_future().wait_for(std::chrono::seconds(o.waitSeconds));
    std::printf("logged out\n");
    // The "_at" figures are moments on the machine's monotonic clock, so
    // that one side's can be set against the other's.
    std::printf("figures: login_ms=%lld setup_ms=%lld hangup_ms=%lld cpu_ms=%lld invite_at=%lld incall_at=%lld "
                "hangup_at=%lld ended_at=%lld share_ready_ms=%lld share_invite_at=%lld push_connect_ms=%lld "
                "recorded_ms=%lld pushed_ms=%lld loss_down_pct=%d rtt_ms=%d\n",
                loginMs, setupMs, hangupMs, cpuMs(), inviteAtMs, events->establishedAtMs.load(), hangupAtMs,
                events->endedAtMs.load(), extras.shareReadyMs, extras.shareInviteAtMs, extras.pushConnectMs,
                extras.recordedMs, extras.pushedMs, events->lossDown.load(), events->rttMs.load());
    return 0;
}
