// One kit of a two-process video call: a video engine with the FFmpeg codecs
// on a media session over the test service's relay.
//
//   video_call_kit --uid U --peer P --relay 127.0.0.1:PORT,PUBKEY --log FILE
//                  [--send FRAMES]  feed FRAMES frames of the synthetic camera
//                                  (SIGTERM ends the feed early)
//                  [--fps F] [--width W] [--height H] [--max-kbps K]
//                  [--realtime 1]  drop the frames the kit is too slow to feed
//                                  on time (the call then lasts FRAMES / F s)
//                  [--view WxH]    show the peer full screen in a WxH user
//                                  interface (the layout the session reports)
//                  [--machine-cpu P]  the machine's CPU load, in percent
//                                  (above 0), imposed through the kit's
//                                  override instead of the machine's reading
//
// The camera runs at F frames a second and, as the product's capture does,
// passes on only as many of them as the kit wants: the kit lowers its wanted
// rate on a busy machine, and a camera fed at F regardless would give it
// frames no real one would.
//
// Each kit also sends a quiet audio stream (a 20 ms frame of filler bytes),
// as every call carries one: the members' metric items (the layout a viewer
// reports, the downlink figures) travel inside it.
//
// A sender also prints "KIT-RATE <ms since start> <suggested kbit/s>
// <main stream's measured output kbit/s> <permitted kbit/s> <camera frames a
// second the kit wants> <machine CPU % the kit reads> <the engine's CPU load
// level>" once a second (the permitted figure is the controller's ceiling for
// everything it budgets; the wanted rate follows the load level, which
// follows the whole machine's CPU, not this process's).
// On standard output (its log goes to standard error) it prints
// "KIT-STARTED <wall ms>" once the engine runs and, as a sender, "KIT-SENT"
// after the last frame. It stops on SIGTERM, writes FILE and prints
// "KIT-RESULT key=value ...". FILE holds one line per frame: "C counter
// wall_ms" for each frame fed (none for the frames the camera thinned out
// or was too late for) and "E wall_ms encoded_ms" for each frame the
// main stream encoded, by the wall_ms of the frame fed (sender), "R counter wall_ms psnr
// width height" for each frame rendered (receiver). A sender's result gives
// layout_ms, when the peer's layout first reached its metrics (0: never),
// and capture_off, the frames fed after that while the engine judged that
// nobody watched.
// The sender's camera frames are made ahead of their time on a thread of
// their own (FramesAhead's), from the pattern drawn once per phase, so the
// feeding thread only stamps and hands them over. cpu_ms is the kit's: that
// camera thread and the receiver's counter and PSNR (read on the meter's
// thread, off the render path) are left out and given as measure_cpu_ms; a
// reader of this process's threads tells them apart by their names.

#include <signal.h>
#include <sys/resource.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "OXKit/ffmpeg_native/FrameRateThinner.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLKit/Video/VRLVideoSessionOutDelegate.h"
#include "VRLSdwan/Session/VRLUdpSocketSessionSocket.h"
#include "VRLSdwan/UIProxy/VRLUIApplication.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/VRLKit/Video/AcceptingCamera.h"
#include "tests/VRLKit/Video/FramesAhead.h"
#include "tests/VRLKit/Video/PatternFrames.h"
#include "tests/VRLKit/Video/RenderMeter.h"
#include "tests/VRLKit/Video/TestImages.h"
#include "tests/VRLKit/Video/VideoCallPattern.h"
#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"
#include "tests/support/CallKitProtocol.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int64_t kSessionId = 5151;
// Camera frames made ahead of their time: a few frame intervals' worth.
constexpr size_t kFramesAhead = 4;
using Camera = videocall::FramesAhead<std::shared_ptr<OXVideoImageBuffer>>;
constexpr auto kRegisterWait = std::chrono::seconds(20);
using callkit::say;

long long processCpuMs() {
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
    constexpr long long kMsPerSec = 1000;
    constexpr long long kUsPerMs = 1000;
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * kMsPerSec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / kUsPerMs;
}


// Records every rendered frame: when it was shown; its counter and PSNR are
// read on the meter's thread, off the render path.
class RenderLog : public VRLVideoEngineDelegate {
public:
    void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext>,
                                 long long) override {
        const int64_t now = vrl::KitClock::wallMs();
        if (!image || image->isDMA()) return;
        const OXVideoSize s = image->getImageSize();
        const uint8_t* y = image->data(0);
        const int ys = image->stride(0);
        if (!y || ys < s.width || s.width <= 0 || s.height <= 0) return;
        meter.add(static_cast<long long>(now), y, ys, s.width, s.height);
    }
    void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext>) override {}
    void onStopAcceptVideo(bool) override {}
    videocall::RenderMeter meter;
};

// Notes each frame the main stream encoded (by the stamp of the frame fed,
// and when its encoding came out) on its way to the engine.
class EncodedLog : public VRLVideoSessionOutDelegate {
public:
    explicit EncodedLog(std::shared_ptr<VRLVideoSessionOutDelegate> next) : next_(std::move(next)) {}
    void outputVideoData(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, short seq,
                         bool isThumb) override {
        if (context && !isThumb) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_ += "E " + std::to_string(context->timestamp) + " " + std::to_string(vrl::KitClock::wallMs()) + "\n";
        }
        if (next_) next_->outputVideoData(std::move(frame), std::move(context), seq, isThumb);
    }
    std::string lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    const std::shared_ptr<VRLVideoSessionOutDelegate> next_;
    std::mutex mutex_;
    std::string lines_;
};

// The application's user interface as the session asks for it: a screen of
// one size that shows the peer across all of it.
class PeerFullScreen : public VRLUIApplication {
public:
    PeerFullScreen(long long peer, int width, int height) : peer_(peer), width_(width), height_(height) {}
    void getUISize(SizeCompletion completion) override {
        if (!completion) return;
        _post_to_normal_q_helper([completion = std::move(completion), w = width_, h = height_] { completion(w, h); });
    }
    void getDisplayedUserVideoInfo(std::vector<long long> userIds, VideoInfoCompletion completion) override {
        if (!completion) return;
        auto shown = std::make_shared<std::vector<VRLMemberUIStruct_t>>();
        for (long long id : userIds) {
            if (id != peer_) continue;
            VRLMemberUIStruct_t m;
            m.uid = id;
            m.width = static_cast<uint16_t>(width_);
            m.height = static_cast<uint16_t>(height_);
            shown->push_back(m);
        }
        _post_to_normal_q_helper([completion = std::move(completion), shown] { completion(shown, {}); });
    }

private:
    const long long peer_;
    const int width_;
    const int height_;
};

// The call's audio stream, reduced to what the metrics need of it: frames at
// the pace and size of speech, sent until the object ends.
class QuietAudio {
public:
    explicit QuietAudio(std::shared_ptr<VRLTransportSession> session)
        : session_(std::move(session)), thread_([this] { run(); }) {}
    ~QuietAudio() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    QuietAudio(const QuietAudio&) = delete;
    QuietAudio& operator=(const QuietAudio&) = delete;

private:
    static constexpr auto kFrame = std::chrono::milliseconds(20);
    static constexpr size_t kFrameBytes = 60;  // some 24 kbit/s, a speech codec's rate

    void run() {
        const std::string context("\xA0\x00\x07", 3);
        const std::string payload(kFrameBytes, '\x55');
        auto next = std::chrono::steady_clock::now();
        short seq = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
            lock.unlock();
            session_->sendAudioData(shared_const_buffer(payload.data(), payload.size()),
                                    shared_const_buffer(context.data(), context.size()), seq++);
            lock.lock();
            next += kFrame;
        }
    }

    const std::shared_ptr<VRLTransportSession> session_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// A caller whose schedule ended before the frames did stops the feed with
// SIGTERM; the signal stays pending for the wait that follows.
bool termPending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

// The camera frames a second the kit asks for (0 when it has no camera).
int wantedRate(VRLVideoEngine& engine) {
    const auto capture = engine.getDevice();
    return capture ? capture->getWanttedFrameRate() : 0;
}

std::shared_ptr<VRLUIApplication> viewOf(const std::string& arg, long long peer) {
    int w = 0, h = 0;
    if (arg.empty() || std::sscanf(arg.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 ||
        w > std::numeric_limits<uint16_t>::max() || h > std::numeric_limits<uint16_t>::max())
        return nullptr;
    return std::make_shared<PeerFullScreen>(peer, w, h);
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t term = callkit::startKitProcess();
    const callkit::KitArgs args(argc, argv);
    const long long uid = args.uid;
    const long long peer = args.peer;
    const std::string logFile = args["log"];
    if (!args.valid() || logFile.empty()) {
        say("ERROR usage");
        return 2;
    }
    const int frames = std::atoi(args["send"].c_str());
    const bool realtime = args["realtime"] == "1";
    const int fps = args["fps"].empty() ? 15 : std::atoi(args["fps"].c_str());
    const int width = args["width"].empty() ? 640 : std::atoi(args["width"].c_str());
    const int height = args["height"].empty() ? 360 : std::atoi(args["height"].c_str());
    const unsigned maxKbps = args["max-kbps"].empty() ? 1500 : static_cast<unsigned>(std::atoi(args["max-kbps"].c_str()));
    const float machineCpu = args["machine-cpu"].empty() ? 0.0f : std::strtof(args["machine-cpu"].c_str(), nullptr);
    if (!args["machine-cpu"].empty() && !(machineCpu > 0)) {
        say("ERROR usage");
        return 2;
    }
    VRLDispatch::sharedInst().init(2);
    vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::notLowEnd());
    // Before the engine's first load check, so every check reads it.
    if (machineCpu > 0) VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(machineCpu);

    std::string fed;
    auto render = std::make_shared<RenderLog>();
    std::map<std::string, std::string> result;
    {
        relaytest::RelaySocketMember member(uid, kSessionId, {{args.relayAddress, args.relayKey}});
        if (!member.waitRegistered({0}, kRegisterWait)) {
            say("ERROR register");
            return 3;
        }
        sessiontest::Member kit(uid, kSessionId,
                                std::make_shared<VRLUdpSocketSessionSocket>(member.socket, member.network),
                                member.metrix, viewOf(args["view"], peer));
        kit.session->init();
        auto participants = std::make_shared<VRLTransportSession::ParticipantMap>();
        (*participants)[uid] = 1;
        (*participants)[peer] = 1;
        kit.session->setActiveParticipants(participants);
        auto engine = VRLVideoEngine::init();
        engine->m_captureImplFactory = AcceptingCamera::create;
        engine->m_encoderImplFactory = FFmpegVideoEncoderImplFactory;
        engine->m_decoderImplFactory = FFmpegVideoDecoderImplFactory;
        engine->m_delegate = render;
        engine->m_callMode = 1;
        engine->setVideoCodecCategory(VIDEO_CODEC_H264);
        engine->setVideoMaxAvergeBitrate(maxKbps);
        engine->setTransportSession(kit.session);
        if (!engine->Start()) {
            say("ERROR start");
            return 4;
        }
        engine->setVideoFramerate(fps);
        std::shared_ptr<EncodedLog> encoded;
        if (const auto main = engine->mainStream()) {
            // Set before the first frame is fed: nothing is encoded yet.
            encoded = std::make_shared<EncodedLog>(main->delegate);
            main->delegate = encoded;
            main->prepareEncoder(OX_PIX_FMT_YUV420P, {width, height});
        }
        // The pattern's bodies are drawn before the call starts.
        std::unique_ptr<videocall::PatternFrames> pattern;
        std::unique_ptr<Camera> camera;
        if (frames > 0) {
            pattern = std::make_unique<videocall::PatternFrames>(width, height);
            camera = std::make_unique<Camera>(static_cast<uint32_t>(frames), kFramesAhead, [&](uint32_t n) {
                auto image = vrltest::makeI420(width, height);
                pattern->draw(n, image->data(0), image->stride(0), image->data(1), image->stride(1), image->data(2),
                              image->stride(2));
                return std::shared_ptr<OXVideoImageBuffer>(std::move(image));
            });
        }
        auto audio = std::make_unique<QuietAudio>(kit.session);
        say("STARTED " + std::to_string(vrl::KitClock::wallMs()));
        const int64_t startedMs = vrl::KitClock::steadyMs();
        const long long cpuAtStart = processCpuMs();
        const long long meterCpuAtStart = render->meter.cpuMs();
        const long long cameraCpuAtStart = camera ? camera->cpuMs() : 0;

        if (frames > 0) {
            const auto period = std::chrono::microseconds(1000000 / std::max(1, fps));
            auto next = std::chrono::steady_clock::now();
            constexpr int kBitsPerKbit = 1000;
            constexpr auto kRateEvery = std::chrono::seconds(1);
            auto nextRate = next + kRateEvery;
            long long layoutMs = 0;
            int captureOff = 0;
            int thinned = 0;
            // The camera's frames go on at the rate the kit wants, thinned
            // as the product's capture thins them.
            FrameRateThinner thinner;
            for (int n = 1; n <= frames && !termPending(); ++n) {
                if (layoutMs == 0) {
                    const auto viewer = member.metrix->getMemberMetrixOf(peer);
                    if (viewer && viewer->lastUILayout()) layoutMs = vrl::KitClock::wallMs();
                } else if (!engine->needCaptureData()) {
                    ++captureOff;
                }
                if (std::chrono::steady_clock::now() >= nextRate) {
                    nextRate += kRateEvery;
                    const auto main = engine->mainStream();
                    say("RATE " + std::to_string(vrl::KitClock::steadyMs() - startedMs) + " " +
                        std::to_string(kit.session->suggestedBitrate()) + " " +
                        std::to_string(main ? main->realBitrate() / kBitsPerKbit : 0) + " " +
                        std::to_string(kit.session->maxPermitBitrate()) + " " + std::to_string(wantedRate(*engine)) +
                        " " + std::to_string(VRLDeviceInfo::sharedInst().machine_cpu_usage()) + " " +
                        std::to_string(VRLVideoEngine::cpuHighLoadLevel()));
                }
                auto image = camera->next();
                if (thinner.keep(wantedRate(*engine), fps, vrl::KitClock::steadyMs())) {
                    auto context = std::make_shared<VRLVideoFrameContext>();
                    context->timestamp = vrl::KitClock::wallMs();
                    fed += "C " + std::to_string(n) + " " + std::to_string(context->timestamp) + "\n";
                    engine->onNewVideoCaptureData(image, context);
                } else {
                    ++thinned;
                }
                // The camera's own pace; a real-time camera drops the frames
                // its reader was too slow for (a sanitizer build) instead of
                // handing them over late. They are skipped unmade: taking
                // each from a camera thread that is itself slower than real
                // time would never catch up, and the feed would neither feed
                // nor see SIGTERM until the last frame was drawn.
                next += period;
                const auto behind = (std::chrono::steady_clock::now() - next) / period;
                if (realtime && behind > 0) {
                    const int late = static_cast<int>(std::min<decltype(behind)>(behind, frames - n));
                    n += late;
                    next += late * period;
                    camera->skip(static_cast<uint32_t>(late));
                }
                std::this_thread::sleep_until(next);
            }
            result["layout_ms"] = std::to_string(layoutMs);
            result["capture_off"] = std::to_string(captureOff);
            result["thinned"] = std::to_string(thinned);
            say("SENT");
        }
        callkit::waitForTerm(term);
        // CPU of the call itself (set-up and teardown left out), without the
        // test's own camera and measuring.
        const long long cameraCpuMs = camera ? camera->cpuMs() - cameraCpuAtStart : 0;
        const long long measureCpuMs = cameraCpuMs + render->meter.cpuMs() - meterCpuAtStart;
        result["cpu_ms"] = std::to_string(processCpuMs() - cpuAtStart - measureCpuMs);
        result["measure_cpu_ms"] = std::to_string(measureCpuMs);
        result["call_ms"] = std::to_string(vrl::KitClock::steadyMs() - startedMs);
        if (const auto in = engine->sessionInOf(peer)) result["decode_load"] = std::to_string(in->getDecodeLoad());
        if (encoded) fed += encoded->lines();
        result["refused"] = std::to_string(engine->refusedReceivedFramesForTesting());
        audio.reset();
        engine->Stop();
        // A full probe of the real codecs outlasts the join on a busy
        // machine: it ends after the codec it is asking about instead.
        engine->cancelPreCheck();
        engine->joinHelperThreadsForTesting();
        vrl::test::drainStrand(VRLDispatch::sharedInst().mainQ());
    }
    relaytest::awaitRelaySocketsClosed();
    std::string lines;
    render->meter.finish();
    lines = render->meter.lines();
    result["rendered"] = std::to_string(render->meter.added());
    if (!vrltest::writeFile(logFile, fed + lines)) {
        say("ERROR log");
        return 5;
    }
    std::string line = "RESULT";
    for (const auto& kv : result) line += " " + kv.first + "=" + kv.second;
    say(line);
    return 0;
}
