// One kit of a two-process audio call on real devices: an audio engine on
// the SDL back-end (over whatever SDL_AUDIODRIVER and PULSE_SERVER the test
// set), on a media session over the test service's relay.
//
//   sdl_call_kit --uid U --peer P --relay 127.0.0.1:PORT,PUBKEY [--mic NAME] [--speaker NAME]
//
// The microphone and the speaker are the named devices (SDL's names: the
// device descriptions) or the system defaults. Prints "KIT-STARTED <wall ms>" once the
// engine runs and "KIT-STOPPED jitter_added_ms=<ms> sdl_queue_ms=<median>/<p95> ..."
// after SIGTERM: the delay the receive jitter buffer put in front of the
// peer's frames, and what each stage of the device path held, sampled every
// 100 ms (SDL's playout queue, the playback ring, the capture queue, the wait
// of the newest captured buffer, the playout skipped to bound SDL's queue).
// Its log goes to standard error.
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
#include <mutex>
#include <string>
#include <vector>

#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"
#include "tests/support/CallKitProtocol.h"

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
        sdlQueueMs_.push_back(d.sdlQueuedPlayoutBytes() / bytesPerMs);
        ringMs_.push_back(static_cast<double>(d.playbackRingBytes()) / bytesPerMs);
        captureQueueMs_.push_back(static_cast<double>(d.captureQueueBuffers()) * SDLAudioDevice::kSamplesPerBuffer *
                                  kMsPerSecond / rate);
        captureWaitMs_.push_back(static_cast<double>(d.lastCaptureWaitMs()));
        skippedMs_ = static_cast<double>(d.skippedPlayoutBytes()) / bytesPerMs;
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
    {
        relaytest::RelaySocketMember member(uid, kSessionId, {{args.relayAddress, args.relayKey}});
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
        const timespec tick{0, kSampleEveryMs * kNsPerMs};
        for (int ticks = 0; ticks < kMaxLifeSeconds * 1000 / kSampleEveryMs; ++ticks) {
            if (sigtimedwait(&term, nullptr, &tick) == SIGTERM) break;
            std::lock_guard<std::mutex> lk(g_deviceMutex);
            if (g_device) stages.sample(*SDLAudioDevice::from(g_device), enginecall::kRate);
        }
        if (auto in = kit.engine->receiveSessionOf(peer))
            jitterAddedMs = in->getJitterBufferAddedDelayMs();
        kit.engine->Stop();
    }
    relaytest::awaitRelaySocketsClosed();
    SDLAudioUnit();
    say("STOPPED jitter_added_ms=" + std::to_string(jitterAddedMs) + " " + stages.line() +
        " capture_onsets=" + g_captureOnsets.line() + " playout_onsets=" + g_playoutOnsets.line());
    return 0;
}
