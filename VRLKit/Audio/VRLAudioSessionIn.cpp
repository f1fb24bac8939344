/*
 * Turns one sender's packets into PCM at the pace of playout. Receiving updates a loudness
 * estimate from the packet header and queues the frame in the jitter buffer. Decoding waits until
 * requestDataOfSize needs bytes: it decides whether the sender is heard, then moves frames from
 * the jitter buffer to the ring until the ring can serve the request. An unheard sender still uses
 * up its frames, with silence in place of decoded audio. Sessions must come from initWithFrom,
 * because the constructor leaves the ring and jitter buffer null and the other methods rely on
 * them.
 */
#include "VRLKit/Audio/VRLAudioSessionIn.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr const char* kRobotPrefix = "804";
constexpr int kLevelStride = 20;
constexpr int kLevelSlowFactor = 10;
constexpr int kWaitDecayNum = 49;
constexpr int kWaitDecayDen = 50;
// 120 ms at 48 kHz: the largest Opus frame a decode can yield.
constexpr int kMaxDecodeSamples = 5760;

int framesPerUnit(int ms) { return ms == 5 ? 4 : ms == 10 ? 2 : 1; }

}  // namespace

std::shared_ptr<VRLAudioSessionIn> VRLAudioSessionIn::initWithFrom(int sampleRate, int frameMs, long long from,
                                                                   std::shared_ptr<VRLCallQuality> quality) {
    auto s = std::make_shared<VRLAudioSessionIn>(sampleRate);
    s->ringBuffer = std::make_shared<VRLRingBuffer>();
    s->ringBuffer->setSampleRate(sampleRate);
    s->opus = VRLOpus::initWithSampleRate(sampleRate, frameMs);
    s->callQuality = quality;
    s->jitterBuffer = std::make_shared<VRLJitterBuffer>();
    s->jitterBuffer->setUid(from);
    s->jitterBuffer->setCallQuality(quality);
    s->setFrom(from);
    return s;
}

VRLAudioSessionIn::VRLAudioSessionIn(int rate)
    : sampleRate(rate), codecMetrix(std::make_shared<OXAudioCodecMetrix>()) {}

VRLAudioSessionIn::~VRLAudioSessionIn() {
    // The received history goes with a count of 0, as the collector expects.
    const VRLPublicIndicator received = codecMetrix->bitrateIndicator(0);
    if (callQuality && !received.unset) callQuality->setAudioOutput(uid, received);
    codecMetrix->stop();
    codecMetrix->reset();
}

void VRLAudioSessionIn::setFrom(long long from) {
    uid = from;
    // Matches the decimal text from its start: 80412 is a robot, 18042 is not. requestDataOfSize
    // does not mix robots.
    isRobot = std::to_string(from).rfind(kRobotPrefix, 0) == 0;
    if (isRobot) VRL_LOGI("%lld is robot\n", from);
}

void VRLAudioSessionIn::processReceiveAudioData(shared_const_buffer& payload,
                                                std::shared_ptr<VRLAudioFrameContext>& context, short seqid,
                                                long long from) {
    if (from != uid) {
        VRL_LOGW("incorrect from:%llu. need:%llu", static_cast<unsigned long long>(from),
                 static_cast<unsigned long long>(uid));
        return;
    }
    if (!context) return;
    auto frame = std::make_shared<VRLBufferFrame>();
    frame->payload = payload;
    frame->seqid = seqid;
    frame->context = context;
    const int v = context->getvolume();
    if (v >= 0 && v < VRLAudioFrameContext::kVolumeCodes) {
        // Rises faster than it falls: from 100, code 15 (1200) gives (1200 + 400) / 5 = 320, while
        // code 0 gives 1900 / 20 = 95. A packet without the extension has volume -1 and leaves the
        // estimate alone.
        const int o = VRLAudioFrameContext::vTable[v];
        recvLevel = o > recvLevel ? (o + 4 * recvLevel) / 5 : (o + 19 * recvLevel) / 20;
    }
    jitterBuffer->putFrame(frame);
    receivedMs += context->frameMs();
}

int VRLAudioSessionIn::frameDurationMs(int samples) const {
    return sampleRate > 0 ? samples * 1000 / sampleRate : 0;
}

void VRLAudioSessionIn::reportCaton(int ms, VRLAudioCatonFrameType type) {
    if (!callQuality) return;
    callQuality->reportAudioCatonDuration(uid, ms, type);
    if (type >= 0 && type < kCatonTypes) catonReports_[type].fetch_add(1, std::memory_order_relaxed);
}

int VRLAudioSessionIn::catonReportsForTesting(int type) const {
    return type >= 0 && type < kCatonTypes ? catonReports_[type].load(std::memory_order_relaxed) : 0;
}

void VRLAudioSessionIn::putSilenceFrame(bool buffering, int64_t) {
    int samples = opus ? opus->getDecFrameSize() : 0;
    if (samples <= 0) samples = sampleRate / 100;
    ringBuffer->putFrame(nullptr, 2 * samples);
    const int d = frameDurationMs(samples);
    if (callQuality && d >= 1) {
        reportCaton(d, buffering ? VRLAudioCatonFrameSilenceWaiting : VRLAudioCatonFrameSilenceIdle);
        callQuality->reportAudioSessionDuration(uid, d);
    }
}

void VRLAudioSessionIn::decodeFrame(const VRLBufferFrame& frame) {
    std::vector<short> pcm(kMaxDecodeSamples);
    const auto* data = reinterpret_cast<const char*>(frame.payload.data());
    const int len = static_cast<int>(frame.payload.size());
    // The packet also carries a low-rate copy of the lost frame before it. That older frame enters
    // the ring first to keep the audio in order, and a failure there does not stop the packet's
    // own frame from being decoded.
    if (frame.fecFirst) {
        const int r = opus->decodeWithFEC(data, pcm.data(), len);
        if (r < 1) {
            VRL_LOGW("decodeWithFEC failed");
        } else {
            reportCaton(frameDurationMs(r), VRLAudioCatonFrameDecoded);
            ringBuffer->putFrame(reinterpret_cast<const char*>(pcm.data()), 2 * r);
        }
    }
    const int r = opus->decode(data, pcm.data(), len);
    // A failed decode adds nothing to the ring, so the loop in requestDataOfSize goes on to the
    // next frame.
    if (r < 1) {
        VRL_LOGW("opus decode failed: ret value:%d\n", r);
        return;
    }
    reportCaton(frameDurationMs(r), VRLAudioCatonFrameDecoded);
    ringBuffer->putFrame(reinterpret_cast<const char*>(pcm.data()), 2 * r);
    // Uses the lastK the caller has just set: 10 ms frames try this on even sequence numbers, 5 ms
    // frames on every fourth, which is about once per 20 ms.
    if (jitterBuffer->isAccelerating() && frame.seqid % lastK == 0) ringBuffer->tryFastPlay(frame.fastPlayLevel);
}

shared_const_buffer VRLAudioSessionIn::requestDataOfSize(int bytes, int threshold) {
    if (bytes <= 0 || sampleRate <= 0) return shared_const_buffer();
    // A request larger than the ring could ever hold is served in silence.
    bytes = std::min(bytes, ringBuffer->capacity() / 2);
    const int ms = (bytes * 1000 / sampleRate) / 2;
    requestedMs += ms;
    const bool waiting = jitterBuffer->isWaiting();
    // Two thresholds prevent rapid switching: with threshold 100 an unheard sender must reach 100,
    // but one already playing stays until it drops below 50. isPlaying still holds the previous
    // request's result here.
    const bool wants = !isRobot && mixEnabled &&
                       (recvLevel >= threshold || (isPlaying && recvLevel >= threshold / 2));
    const bool playing = wants && !waiting;
    const bool buffering = wants && waiting;
    if (buffering) stallMs += ms;
    isPlaying = playing;
    // While the jitter buffer waits, the estimate fades by 2% a request (100 becomes 98), so a
    // sender that stays stalled drops below the threshold.
    if (waiting) recvLevel = recvLevel * kWaitDecayNum / kWaitDecayDen;

    std::vector<char> out(playing ? static_cast<size_t>(bytes) : 0);
    // Every pass adds at least one frame to the ring; the bound only guards
    // against a decoder that yields nothing at all.
    const int maxPasses = bytes / 2 + 8;
    int passes = 0;
    while (!ringBuffer->getData(playing ? out.data() : nullptr, bytes)) {
        if (++passes > maxPasses) {
            ringBuffer->putFrame(nullptr, bytes);
            continue;
        }
        auto frame = jitterBuffer->getFrame();
        const int64_t now = vrl::KitClock::wallMs();
        if (callQuality) {
            if (playing) callQuality->audioCatonModel.start(now, uid);
            else if (!buffering) callQuality->audioCatonModel.end(now, uid);
        }
        if (!frame) {
            if (callQuality) callQuality->audioCatonModel.startFreeze(now, uid);
            if (!playing || !opus) {
                putSilenceFrame(buffering, now);
                continue;
            }
            std::vector<short> pcm(kMaxDecodeSamples);
            // A null packet asks Opus to conceal the gap from its decoder state. The made-up audio
            // counts as stall time.
            const int r = opus->decode(nullptr, pcm.data(), 0);
            if (r < 1) {
                VRL_LOGW("opous decode with NULL failed");
                putSilenceFrame(buffering, now);
            } else {
                ringBuffer->putFrame(reinterpret_cast<const char*>(pcm.data()), 2 * r);
                stallMs += frameDurationMs(r);
                reportCaton(frameDurationMs(r), VRLAudioCatonFrameConcealed);
            }
            continue;
        }
        if (callQuality) {
            callQuality->audioCatonModel.endFreeze(now, uid);
            callQuality->reportAudioValidFrame(uid);
        }
        currentSeqid = frame->seqid;
        // A skipped frame updates currentSeqid and ends the freeze but adds no audio; the pass
        // still counts toward maxPasses.
        if (frame->skip) continue;
        const int frameMs = frame->context ? frame->context->frameMs() : 20;
        if (opus) opus->setFrameMs(frameMs);
        // The duration can change from packet to packet, so this is updated before decodeFrame and
        // the level step read it.
        lastK = framesPerUnit(frameMs);
        if (!playing || !opus) {
            putSilenceFrame(buffering, now);
        } else {
            decodeFrame(*frame);
        }
    }

    int a = 0;
    if (playing && bytes >= kMinLevelBytes) {
        long long sum = 0;
        const auto* pcm = reinterpret_cast<const short*>(out.data());
        for (int i = 0; i < bytes / 2; i += kLevelStride) sum += std::abs(static_cast<int>(pcm[i]));
        // bytes / 40 is the number of samples read, one in 20: 1920 bytes give 48.
        a = static_cast<int>(sum / (bytes / kMinLevelBytes));
    }
    // Smoothed in integers: with lastK = 1 and a = 1100 the level goes from 0 to 1100 / 11 = 100,
    // then to (1100 + 1000) / 11 = 190. Requests that are not playing feed in 0, so the level
    // decays.
    level = (a + kLevelSlowFactor * lastK * level) / (kLevelSlowFactor * lastK + 1);
    if (++levelCount >= kLevelSlowFactor * lastK) {
        levelCount = 0;
        // The delegate hears of the level at most once in 10 * lastK requests, and only when it
        // changed.
        if (level != lastReportedLevel) {
            lastReportedLevel = level;
            if (delegate) delegate->reportAudioVolume(level, uid);
        }
    }
    if (level > 0) codecMetrix->bitrate.addValue(bytes);
    if (callQuality) {
        callQuality->reportAudioVolume(uid, level);
        if (playing && ms >= 1) callQuality->reportAudioSessionDuration(uid, ms);
    }
    // A sender that is not heard yields an empty buffer, not a buffer of zeros.
    if (!playing) return shared_const_buffer();
    return shared_const_buffer(out.data(), out.size());
}

int VRLAudioSessionIn::getJitterBufferLostRate() const {
    return (!isRobot && isPlaying) ? jitterBuffer->getLossRate() : 0;
}

int VRLAudioSessionIn::getAudioFrameMs() const { return opus ? opus->getFrameMs() : 10; }

void VRLAudioSessionIn::setAudioPreferredMode(VRLCallAudioPreferredMode mode) {
    jitterBuffer->setAudioPreferredMode(mode);
}

void VRLAudioSessionIn::setVideoDelayExtra(int extra) { jitterBuffer->setExtraForVideoDelay(extra); }
