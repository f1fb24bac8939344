// One kit of a two-process audio call on real devices: an audio engine on
// the SDL back-end (over whatever SDL_AUDIODRIVER and PULSE_SERVER the test
// set), on a media session over the test service's relay.
//
//   sdl_call_kit --uid U --peer P --relay 127.0.0.1:PORT,PUBKEY [--mic NAME] [--speaker NAME] [--data DIR]
//
// The microphone and the speaker are the named devices (SDL's names: the
// device descriptions) or the system defaults. With --data the kit's own
// device composition runs over the sound server (the device manager on DIR,
// reached by the engine and reaching it through the kit's ports) and picks
// the named devices from its lists; then the lines "speaker NAME" and
// "mic NAME" on standard input select another device mid-call through the
// device manager, each answered by "KIT-SELECTED <speaker|mic> <1|0>". Prints "KIT-STARTED <wall ms>" once the
// engine runs and "KIT-STOPPED jitter_added_ms=<ms> sdl_queue_ms=<median>/<p95> ..."
// after SIGTERM: the delay the receive jitter buffer put in front of the
// peer's frames, and what each stage of the device path held, sampled every
// 100 ms (SDL's playout queue, the playback ring, the capture queue, the wait
// of the newest captured buffer, the playout skipped to bound SDL's queue),
// and how late, at worst and in all, a thread of the kit woke during the
// call ("wake_late_max_ms", "stalled_ms", see WakeLateness: whether the
// process was served in real time).
// Its log goes to standard error.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OXKit/assembly/KitDevicePorts.h"
#include "OXKit/assembly/KitDevices.h"
#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"
#include "tests/support/CallKitProtocol.h"
#include "tests/support/WakeLateness.h"

namespace {

constexpr int64_t kSessionId = enginecall::kSid;
constexpr auto kRegisterWait = std::chrono::seconds(20);
using callkit::kMaxLifeSeconds;
using callkit::say;
constexpr long kSampleEveryMs = 100;
constexpr long kNsPerMs = 1000000L;
constexpr double kMsPerSecond = 1000.0;
constexpr int kBytesPerSample = 2;
constexpr double kMedian = 0.5;
constexpr double kP95 = 0.95;
constexpr int kDeviceSlackBuffers = 2;

// The SDL table with its record slots watched, so the stages of the device
// the engine opens can be sampled (under the lock, so never while the
// engine destroys it).
std::mutex g_deviceMutex;
OXAudioDeviceC* g_device = nullptr;
OXAudioDeviceCImpl g_sdl;

OXAudioDeviceC* createWatched() {
    OXAudioDeviceC* record = g_sdl.createStruct();
    std::lock_guard<std::mutex> lk(g_deviceMutex);
    g_device = record;
    return record;
}

void destroyWatched(OXAudioDeviceC* record) {
    {
        std::lock_guard<std::mutex> lk(g_deviceMutex);
        if (g_device == record) g_device = nullptr;
    }
    g_sdl.destroyStruct(record);
}

// Wall-clock times of tone-burst onsets (a loud sample after 100 ms of
// quiet) at the device's edge of the engine: captured buffers handed to the
// engine (placed by their arrival stamp) and playout the engine handed out.
// Kit B's playout onsets minus kit A's capture onsets are the engine and
// network share of each burst's latency; the rest is the device path's.
class OnsetLog {
public:
    static constexpr int64_t kQuietSamples = 100 * enginecall::kPerMs;

    void scan(const int16_t* x, size_t n, double firstMs) {
        std::lock_guard<std::mutex> lk(m_);
        for (size_t i = 0; i < n; ++i) {
            if (std::abs(x[i]) > enginecall::kOnsetLevel) {
                if (quiet_ >= kQuietSamples) onsets_.push_back(firstMs + static_cast<double>(i) / enginecall::kPerMs);
                quiet_ = 0;
            } else {
                ++quiet_;
            }
        }
    }
    std::string line() {
        std::lock_guard<std::mutex> lk(m_);
        std::string out;
        for (double o : onsets_) out += (out.empty() ? "" : ",") + std::to_string(static_cast<long long>(o));
        return out.empty() ? "-" : out;
    }

private:
    std::mutex m_;
    int64_t quiet_ = 0;
    std::vector<double> onsets_;
};

OnsetLog g_captureOnsets;
OnsetLog g_playoutOnsets;
std::atomic<OXAudioRecordFn> g_engineRecord{nullptr};
std::atomic<OXAudioRequestPlaybackFn> g_engineRequest{nullptr};

void recordWatched(void* user, OXAudioBufferC b) {
    const size_t n = b.bytes / 2;
    g_captureOnsets.scan(static_cast<const int16_t*>(b.data), n,
                         static_cast<double>(b.timestampMs) - static_cast<double>(n) / enginecall::kPerMs);
    g_engineRecord.load()(user, b);
}

uint64_t requestWatched(void* user, OXAudioBufferC b) {
    const uint64_t got = g_engineRequest.load()(user, b);
    g_playoutOnsets.scan(static_cast<const int16_t*>(b.data), std::min<uint64_t>(got, b.bytes) / 2,
                         static_cast<double>(vrl::KitClock::wallMs()));
    return got;
}

// Put in front of the engine's callbacks, which the facade writes before
// each open.
void watchCallbacks(OXAudioDeviceC* record) {
    if (record->onRecord != recordWatched) {
        g_engineRecord.store(record->onRecord);
        record->onRecord = recordWatched;
    }
    if (record->onRequestPlayback != requestWatched) {
        g_engineRequest.store(record->onRequestPlayback);
        record->onRequestPlayback = requestWatched;
    }
}

bool createBothWatched(OXAudioDeviceC* record, int32_t rate) {
    watchCallbacks(record);
    return g_sdl.Create(record, rate);
}

bool createOneWatched(OXAudioDeviceC* record, int32_t rate, bool isMicrophone, const char* name) {
    watchCallbacks(record);
    return g_sdl.Create_2(record, rate, isMicrophone, name);
}

// A later Create on an open device writes the engine's callbacks back
// without reaching the back-end; Start comes after it.
void startWatched(OXAudioDeviceC* record, void* user) {
    watchCallbacks(record);
    g_sdl.Start(record, user);
}

// What the device path holds, sampled through the call.
class StageSampler {
public:
    void sample(SDLAudioDevice& d, int rate) {
        const double bytesPerMs = rate / kMsPerSecond * kBytesPerSample;
        sdlQueueMs_.push_back(d.sdlQueuedPlayoutBytesForTesting() / bytesPerMs);
        ringMs_.push_back(static_cast<double>(d.playbackRingBytesForTesting()) / bytesPerMs);
        captureQueueMs_.push_back(static_cast<double>(d.captureQueueBuffersForTesting()) * SDLAudioDevice::kSamplesPerBuffer *
                                  kMsPerSecond / rate);
        captureWaitMs_.push_back(static_cast<double>(d.lastCaptureWaitMsForTesting()));
        skippedMs_ = static_cast<double>(d.skippedPlayoutBytesForTesting()) / bytesPerMs;
    }
    std::string line() const {
        return figure("sdl_queue_ms", sdlQueueMs_) + figure(" ring_ms", ringMs_) +
               figure(" capture_queue_ms", captureQueueMs_) + figure(" capture_wait_ms", captureWaitMs_) +
               " skipped_ms=" + std::to_string(static_cast<int>(skippedMs_));
    }

private:
    static std::string figure(const char* name, std::vector<double> v) {
        return std::string(name) + "=" + std::to_string(static_cast<int>(enginecall::percentile(v, kMedian))) + "/" +
               std::to_string(static_cast<int>(enginecall::percentile(v, kP95)));
    }
    std::vector<double> sdlQueueMs_, ringMs_, captureQueueMs_, captureWaitMs_;
    double skippedMs_ = 0;
};

VRLDeviceId entry(const std::string& name, bool isDefault) {
    VRLDeviceId d;
    d.name = name;
    d.deviceName = name;
    d.id = isDefault ? "-1" : name;
    d.isSystemDefault = isDefault;
    return d;
}

// The device manager's entry named `name`; an empty one when it lists none.
VRLDeviceId listed(const std::vector<VRLDeviceId>& list, const std::string& name) {
    for (const auto& d : list)
        if (d.name == name) return d;
    return VRLDeviceId{};
}

// Selects through the kit's device manager; true when it took the choice.
bool select(VRLDeviceManagerImpl& devices, const std::string& what, const std::string& name) {
    if (what == "speaker") {
        const VRLDeviceId d = listed(devices.getSpeakerList(), name);
        return !d.id.empty() && devices.selectSpeaker(d);
    }
    if (what == "mic") {
        const VRLDeviceId d = listed(devices.getMicrophoneList(), name);
        return !d.id.empty() && devices.selectMicrophone(d);
    }
    return false;
}

// Standard input's complete lines, read without blocking; stops at its end.
class CommandReader {
public:
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        if (closed_) return lines;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            char buf[kChunk];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return lines;
    }

private:
    static constexpr size_t kChunk = 256;
    std::string pending_;
    bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const sigset_t term = callkit::startKitProcess();
    const callkit::KitArgs args(argc, argv);
    const long long uid = args.uid;
    const long long peer = args.peer;
    if (!args.valid()) {
        say("ERROR usage");
        return 2;
    }
    if (SDLAudioInit() != 0) {
        say("ERROR sdl");
        return 2;
    }
    VRLDispatch::sharedInst().init(2);
    g_sdl = getSDLOXAudioDeviceCImpl();
    static OXAudioDeviceCImpl sdlTable = g_sdl;
    sdlTable.createStruct = createWatched;
    sdlTable.destroyStruct = destroyWatched;
    sdlTable.Create = createBothWatched;
    sdlTable.Create_2 = createOneWatched;
    sdlTable.Start = startWatched;
    int jitterAddedMs = 0;
    StageSampler stages;
    int64_t wakeLateMaxMs = 0;
    int64_t stalledMs = 0;
    int64_t wakes = 0;
    {
        relaytest::RelaySocketMember member(uid, kSessionId, {{args.relayAddress, args.relayKey}});
        if (!member.waitRegistered({0}, kRegisterWait)) {
            say("ERROR register");
            return 3;
        }
        enginecall::Kit kit(uid, std::make_shared<VRLUdpSocketSessionSocket>(member.socket, member.network),
                            member.metrix, std::make_shared<OXMemoryAudioScript>());
        kit.engine->deviceTable = &sdlTable;
        const std::string mic = args["mic"];
        const std::string speaker = args["speaker"];
        const std::string dataDir = args["data"];
        std::unique_ptr<KitDevices> devices;
        // The device manager holds the kit's ports weakly, as the kit object does.
        std::shared_ptr<KitDeviceCallManager> devicePorts;
        if (dataDir.empty()) {
            const VRLDeviceId def = entry("Default", true);
            const VRLDeviceId micId = mic.empty() ? def : entry(mic, false);
            kit.manager->setMicrophones({def, micId}, micId);
            const VRLDeviceId spk = speaker.empty() ? def : entry(speaker, false);
            kit.manager->setSpeakers({def, spk}, spk);
        } else {
            devices = std::make_unique<KitDevices>(dataDir);
            devicePorts = std::make_shared<KitDeviceCallManager>(std::weak_ptr<VRLCallManager>(), kit.engine,
                                                                 std::weak_ptr<VRLVideoEngine>());
            devices->manager()->setCallManager(devicePorts);
            devices->attachAudioEngineForTesting(*kit.engine);
            if ((!mic.empty() && !select(*devices->manager(), "mic", mic)) ||
                (!speaker.empty() && !select(*devices->manager(), "speaker", speaker))) {
                say("ERROR devices");
                return 4;
            }
        }
        kit.start();
        // SDL's queues hold about two device buffers: a thread woken later
        // than that may have let one run dry.
        vrltest::WakeLateness served(vrltest::WakeLateness::kDefaultPeriod,
                                     std::chrono::milliseconds(kDeviceSlackBuffers * SDLAudioDevice::kSamplesPerBuffer *
                                                               1000 / enginecall::kRate));
        say("STARTED " + std::to_string(vrl::KitClock::wallMs()));
        const timespec tick{0, kSampleEveryMs * kNsPerMs};
        CommandReader commands;
        for (int ticks = 0; ticks < kMaxLifeSeconds * 1000 / kSampleEveryMs; ++ticks) {
            if (sigtimedwait(&term, nullptr, &tick) == SIGTERM) break;
            for (const std::string& line : commands.take()) {
                const size_t space = line.find(' ');
                if (!devices || space == std::string::npos) continue;
                const std::string what = line.substr(0, space);
                const bool ok = select(*devices->manager(), what, line.substr(space + 1));
                say("SELECTED " + what + (ok ? " 1" : " 0"));
            }
            std::lock_guard<std::mutex> lk(g_deviceMutex);
            if (g_device) stages.sample(*SDLAudioDevice::from(g_device), enginecall::kRate);
        }
        served.stop();
        wakeLateMaxMs = served.worstMs();
        stalledMs = served.stalledMs();
        wakes = served.wakes();
        if (auto in = kit.engine->receiveSessionOf(peer))
            jitterAddedMs = in->getJitterBufferAddedDelayMs();
        kit.engine->Stop();
    }
    relaytest::awaitRelaySocketsClosed();
    SDLAudioUnit();
    say("STOPPED jitter_added_ms=" + std::to_string(jitterAddedMs) + " " + stages.line() +
        " wake_late_max_ms=" + std::to_string(wakeLateMaxMs) + " stalled_ms=" + std::to_string(stalledMs) +
        " wakes=" + std::to_string(wakes) +
        " capture_onsets=" + g_captureOnsets.line() + " playout_onsets=" + g_playoutOnsets.line());
    return 0;
}
