/*
 * Feeds captured PCM to a VRLAudioSessionOut and checks what comes out at its delegate: frame
 * count, sequence numbers, volume codes, timing and bitrate. Fixture::feed wraps samples in an
 * OXAudioBuffer with a new context, the session cuts, filters and encodes them, and RecordingOut
 * notes each frame it is given. Tests built on Fixture run on manual kit time, so they advance the
 * clock by one frame between buffers to look like a live device. The two tests with a capture
 * thread build their own session, leave the clock running, and check that settings and figures can
 * be used from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "VRLKit/Audio/VRLAudioFilterProtocol.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include <opus.h>

#include "VRLKit/Audio/VRLAudioSessionOut.h"
#include "VRLKit/Audio/VRLOpus.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrameMs = 20;
// 48 samples per millisecond * 20 ms * 2 bytes = 1920 bytes, so kFrameBytes / 2 is the 960 samples
// of one mono frame.
constexpr int kFrameBytes = kRate / 1000 * kFrameMs * 2;

struct Sent {
    size_t bytes;
    short seq;
    // Kept only to compare identity between frames of one feed. It owns nothing, and the context
    // may be gone once feed returns, so it must not be dereferenced; that is why the volume is
    // copied out at the time of sending.
    VRLAudioFrameContext* ctx;
    int volume;
};

// Its vectors have no lock. Where a capture thread does the sending, a test may read them only
// after joining that thread.
class RecordingOut : public VRLAudioSessionOutDelegate {
public:
    int outputAudioData(shared_const_buffer payload, std::shared_ptr<VRLAudioFrameContext> ctx, short seq) override {
        sent.push_back({payload.size(), seq, ctx.get(), ctx->getvolume()});
        return result;
    }
    void reportAudioVolumeOfSelf(int level) override { levels.push_back(level); }
    std::vector<Sent> sent;
    std::vector<int> levels;
    // The answer given to the session for each frame; it stays non-zero throughout these tests,
    // which the keep-alive test relies on.
    int result = 1;
};

class ManualClock {
public:
    ManualClock() { vrl::KitClock::setManualForTesting(true); }
    ~ManualClock() { vrl::KitClock::setManualForTesting(false); }
};

std::vector<short> tone(int samples, double amp = 8000) {
    std::vector<short> v(static_cast<size_t>(samples));
    // A step of 0.0576 radians per sample is about 440 Hz at 48 kHz. Every call starts again at
    // phase zero.
    for (int i = 0; i < samples; ++i) v[static_cast<size_t>(i)] = static_cast<short>(amp * std::sin(i * 0.0576));
    return v;
}

struct Fixture {
    // Declared before the session so that it is constructed first and destroyed last: the session
    // starts and ends on manual time.
    ManualClock clock;
    std::shared_ptr<VRLAudioSessionOut> out = VRLAudioSessionOut::init(kRate, kFrameMs);
    std::shared_ptr<RecordingOut> sink = std::make_shared<RecordingOut>();
    Fixture() { out->delegate = sink; }

    // A ts of 0 means the current kit time, so an explicit timestamp must be non-zero. The buffer
    // only points into pcm, which must stay alive for the call, and a frameMs other than 10 or 40
    // gets the 20 ms flag.
    bool feed(std::vector<short>& pcm, int64_t ts = 0, int frameMs = kFrameMs) {
        auto ctx = std::make_shared<VRLAudioFrameContext>();
        ctx->setFlag(frameMs == 40 ? VRLAudioExtraAttributeMs40
                     : frameMs == 10 ? VRLAudioExtraAttributeMs10
                                     : VRLAudioExtraAttributeMs20);
        OXAudioBuffer b;
        b.channels = 1;
        b.data = pcm.data();
        b.bytes = pcm.size() * 2;
        b.timestampMs = ts == 0 ? vrl::KitClock::wallMs() : ts;
        return out->processNewAudioCaptureData(b, ctx);
    }
};

// Leaves the samples alone and appends its type number to a list shared by several filters, so the
// list shows the order in which they ran. The overload with the extra flag forwards to the plain
// one, so a run is noted whichever of the two the session calls. The list is borrowed and must
// exist for as long as buffers are fed.
class TypedFilter : public VRLAudioFilterProtocol {
public:
    TypedFilter(int type, std::vector<int>* order) : VRLAudioFilterProtocol(kRate, false), type_(type), order_(order) {}
    int filterType() override { return type_; }
    void filterAudio(char*, int) override { order_->push_back(type_); }
    void filterAudio(char* d, int b, bool) override { filterAudio(d, b); }

private:
    int type_;
    std::vector<int>* order_;
};

}  // namespace

TEST(AudioSessionOut, ThreeFramesShareOneContextAndAdvanceTheRingTime) {
    Fixture f;
    // 3 * 1920 / 2 = 2880 samples, or 60 ms in a single buffer. The session must cut it into
    // frames numbered 1, 2 and 3 and move the ring time from ts to ts + 60.
    auto pcm = tone(3 * kFrameBytes / 2);
    const int64_t ts = vrl::KitClock::wallMs();
    ASSERT_TRUE(f.feed(pcm, ts));
    ASSERT_EQ(f.sink->sent.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.sink->sent[static_cast<size_t>(i)].seq, i + 1);
    EXPECT_EQ(f.sink->sent[0].ctx, f.sink->sent[2].ctx);
    EXPECT_EQ(f.out->getRingTimestampForTesting(), ts + 3 * kFrameMs);
    EXPECT_EQ(f.out->getCurrentSeqid(), 3);
}

TEST(AudioSessionOut, FirstHalfSecondIsSentAsSilence) {
    Fixture f;
    std::vector<int> volumes;
    for (int i = 0; i < 30; ++i) {
        auto pcm = tone(kFrameBytes / 2, 12000);
        f.feed(pcm);
        vrl::KitClock::advanceMsForTesting(kFrameMs);
    }
    // One frame per buffer must arrive even during the silent start: the audio is replaced, not
    // held back, so sequence numbers keep running.
    ASSERT_EQ(f.sink->sent.size(), 30u);
    // 25 frames of 20 ms make the first 500 ms: volume code 0 there.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(f.sink->sent[static_cast<size_t>(i)].volume, 0) << i;
    // Only the last frame is checked for sound; frames 25 to 28 are left open, so the test does
    // not fix how fast the volume code rises after the silence.
    EXPECT_GT(f.sink->sent[29].volume, 0);
}

// The call status reads the send path's own voice figure of the last frame:
// full with no suppressor, the suppressor's probability while one runs, none
// for a frame replaced by silence (muted, or within the first half second).
TEST(AudioSessionOut, VoiceActivityIsTheSendPathsOwnFigure) {
    struct Case {
        const char* what;
        bool suppressor, mute;
        int frames;
        float low, high;
    };
    // Separates a suppressor's own probability from the fixed 1.0 reported without one: if the
    // session ignored the filter, the figure would be 1.0 and exceed this bound.
    constexpr float kBelowFull = 0.999f;
    // Ten frames are 200 ms, inside the silent first 500 ms, and thirty are 600 ms, past it. The
    // muted case therefore needs thirty, or its zero would come from the silent start instead of
    // the mute.
    const Case cases[] = {
        {"before any frame", false, false, 0, 0.0f, 0.0f},
        {"within the first half second", false, false, 10, 0.0f, 0.0f},
        {"no suppressor", false, false, 30, 1.0f, 1.0f},
        {"muted", false, true, 30, 0.0f, 0.0f},
        {"a suppressor's probability", true, false, 30, 0.0f, kBelowFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        if (c.suppressor) {
            auto ns = std::make_shared<VRLAudioFilterRnnoise>(kRate);
            ASSERT_TRUE(ns->active());
            f.out->addFilter(ns);
        }
        f.out->isMute = c.mute;
        for (int i = 0; i < c.frames; ++i) {
            auto pcm = tone(kFrameBytes / 2, 12000);
            f.feed(pcm);
            vrl::KitClock::advanceMsForTesting(kFrameMs);
        }
        EXPECT_GE(f.out->voiceActivity(), c.low);
        EXPECT_LE(f.out->voiceActivity(), c.high);
    }
}

TEST(AudioSessionOut, GatedSilenceSendsOneKeepAlivePerInterval) {
    // The two ways to gate silence are tried one at a time: discontinuous sending without mute,
    // then mute without discontinuous sending.
    struct Case {
        bool mute, dtx;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        Fixture f;
        f.out->isMute = c.mute;
        f.out->dtxEnabled = c.dtx;
        f.out->silenceSendIntervalMs = 1000;
        // 3 s of silence in 20 ms buffers while every send answers non-zero.
        for (int i = 0; i < 150; ++i) {
            std::vector<short> pcm(kFrameBytes / 2, 0);
            f.feed(pcm);
            vrl::KitClock::advanceMsForTesting(kFrameMs);
        }
        // 150 buffers of 20 ms span 3000 ms, so an interval of 1000 ms gives about three frames.
        // The range of 2 to 4 allows for where the first one falls, while a session that did not
        // gate would send 150.
        ASSERT_GE(f.sink->sent.size(), 2u) << c.mute;
        EXPECT_LE(f.sink->sent.size(), 4u) << c.mute;
        for (const auto& s : f.sink->sent) EXPECT_EQ(s.volume, 0);
    }
}

TEST(AudioSessionOut, EchoFilterRunsFirstWhenAddedLast) {
    Fixture f;
    std::vector<int> order;
    f.out->addFilter(std::make_shared<TypedFilter>(VRLAudioFilterProtocol::kNoiseSuppression, &order));
    f.out->addFilter(std::make_shared<TypedFilter>(VRLAudioFilterProtocol::kSimpleGain, &order));
    f.out->addFilter(std::make_shared<TypedFilter>(VRLAudioFilterProtocol::kEchoCancellation, &order));
    auto pcm = tone(kFrameBytes / 2);
    f.feed(pcm);
    // The single buffer is one frame, so each filter appears once. The literal numbers also pin
    // the values of the filter type constants: changing a constant breaks this test even if the
    // order is still right.
    EXPECT_EQ(order, (std::vector<int>{4, 1, 5}));
}

TEST(AudioSessionOut, TimestampChecks) {
    {
        Fixture f;
        auto pcm = tone(kFrameBytes / 2);
        f.feed(pcm);
        vrl::KitClock::advanceMsForTesting(kFrameMs);
        // Clears the remembered input time before the late buffer is fed. A buffer stamped 900 ms
        // in the past must still be refused, so that check does not depend on an earlier
        // timestamp.
        f.out->cleanInputTimestamp();
        auto again = tone(kFrameBytes / 2);
        EXPECT_FALSE(f.feed(again, vrl::KitClock::wallMs() - 900));
    }
    struct Case {
        // A timestamp ahead of the clock is accepted but held to 40 ms ahead: 50 becomes 40, while
        // 30 ahead and 30 behind pass unchanged.
        int offset, expected;
    } cases[] = {{30, 30}, {50, 40}, {-30, -30}};
    for (const auto& c : cases) {
        Fixture f;
        auto pcm = tone(kFrameBytes / 2);
        const int64_t now = vrl::KitClock::wallMs();
        EXPECT_TRUE(f.feed(pcm, now + c.offset));
        // The ring time has already moved on by the one frame just sent, so that frame is taken
        // off again. For offset 50 the ring reads now + 60, and 60 - 20 = 40.
        EXPECT_EQ(f.out->getRingTimestampForTesting() - kFrameMs, now + c.expected) << c.offset;
    }
}

// The bitrate of the audio sent while the speaker was audible is measured
// per second and goes to call quality when the session ends.
TEST(AudioSessionOut, SentBitrateGoesToCallQualityAtTheEnd) {
    VRLDispatch::sharedInst().init(2);
    auto quality = std::make_shared<VRLCallQuality>();
    {
        Fixture f;
        f.out->callQuality = quality;
        // Past the first half second of silence and the first tick, on kit time.
        for (int i = 0; i < 120; ++i) {
            auto pcm = tone(kFrameBytes / 2);
            f.feed(pcm);
            vrl::KitClock::advanceMsForTesting(kFrameMs);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (f.out->bitrateMetrixForTesting().bitrate.count() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(f.out->bitrateMetrixForTesting().bitrate.count(), 0);
        // Drops the session here, while the fixture's manual clock is still in force. Its end is
        // what passes the bitrate on, so quality may be read only afterwards.
        f.out.reset();
    }
    const auto sent = quality->importantBlock().audioOutputBitrate;
    EXPECT_FALSE(sent.unset);
    EXPECT_GT(sent.average, 0);
    EXPECT_GT(sent.count, 0);
}

// The screen-share engine turns music mode on while the device already
// delivers: the encoder is swapped between two captures, never under one, and
// never under the quality the engine sets before each capture.
TEST(AudioSessionOut, MusicModeSwitchesWhileTheCaptureThreadEncodes) {
    auto out = VRLAudioSessionOut::init(kRate, kFrameMs);
    auto sink = std::make_shared<RecordingOut>();
    out->delegate = sink;
    constexpr int kBuffers = 400;
    constexpr int kQualities = 3;
    std::atomic<bool> done{false};
    std::thread capture([&] {
        auto pcm = tone(kFrameBytes / 2);
        for (int i = 0; i < kBuffers; ++i) {
            auto ctx = std::make_shared<VRLAudioFrameContext>();
            ctx->setFlag(VRLAudioExtraAttributeMs20);
            OXAudioBuffer b;
            b.channels = 1;
            b.data = pcm.data();
            b.bytes = pcm.size() * 2;
            b.timestampMs = vrl::KitClock::wallMs();
            // Cycles through 0, 1 and 2 right before every capture, so a quality change and an
            // encoder swap from the other thread can meet at any point.
            out->setAudioQuality(i % kQualities);
            out->processNewAudioCaptureData(b, ctx);
        }
        done = true;
    });
    bool music = false;
    while (!done.load()) {
        music = !music;
        out->setMusicMode(music);
        // Exact equality is fair because this thread alone sets the mode. The quality is changed
        // by the capture thread meanwhile, so only its lower bound can be checked.
        EXPECT_EQ(out->isMusicMode(), music);
        EXPECT_GE(out->getAudioQuality(), 0);
        std::this_thread::yield();
    }
    capture.join();
    // Safe to read only after the join, as the sink was being filled by the capture thread.
    EXPECT_FALSE(sink->sent.empty());
}

// The engine asks for the voice activity before each capture, possibly on
// another capture thread while a restarting device still delivers, and
// tests read the level, duration and ring time: the capture's own figures
// are read under its lock, never half-written.
TEST(AudioSessionOut, CaptureFiguresAreReadWhileAnotherThreadCaptures) {
    auto out = VRLAudioSessionOut::init(kRate, kFrameMs);
    out->delegate = std::make_shared<RecordingOut>();
    constexpr int kBuffers = 200;
    std::atomic<bool> done{false};
    std::thread capture([&] {
        auto pcm = tone(kFrameBytes / 2);
        for (int i = 0; i < kBuffers; ++i) {
            auto ctx = std::make_shared<VRLAudioFrameContext>();
            ctx->setFlag(VRLAudioExtraAttributeMs20);
            OXAudioBuffer b;
            b.channels = 1;
            b.data = pcm.data();
            b.bytes = pcm.size() * 2;
            b.timestampMs = vrl::KitClock::wallMs();
            out->processNewAudioCaptureData(b, ctx);
        }
        done = true;
    });
    while (!done.load()) {
        (void)out->isVadActive();
        EXPECT_GE(out->getLevelForTesting(), 0);
        EXPECT_GE(out->getTotalDurationForTesting(), 0);
        EXPECT_GE(out->getRingTimestampForTesting(), 0);
        std::this_thread::yield();
    }
    capture.join();
    // 200 * 20 = 4000 ms. The buffers are fed without any pause, so the total must come from the
    // amount of audio and not from elapsed time, and the silent first half second counts too.
    EXPECT_EQ(out->getTotalDurationForTesting(), kBuffers * kFrameMs);
}

// An encoder error sends nothing and spends no sequence number; the next
// good frame follows on the next number.
TEST(AudioSessionOut, AFailedEncodeSendsNoFrame) {
    Fixture f;
    auto pcm = tone(kFrameBytes / 2);
    ASSERT_TRUE(f.feed(pcm));
    ASSERT_EQ(f.sink->sent.size(), 1u);
    // A raw pointer to the encoder state the session is using. It stays usable below because
    // nothing in this test switches music mode, which would swap the encoder.
    OpusEncoder* encoder = f.out->encoderForTesting()->encoderStateForTesting();
    ASSERT_NE(encoder, nullptr);
    // Frames longer than the 20 ms given make Opus refuse each frame.
    ASSERT_EQ(opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_40_MS)), OPUS_OK);
    vrl::KitClock::advanceMsForTesting(kFrameMs);
    f.feed(pcm);
    EXPECT_EQ(f.sink->sent.size(), 1u);
    // The number must not move on failure: a number spent on a frame that was never sent would
    // look like a lost packet at the other end.
    EXPECT_EQ(f.out->getCurrentSeqid(), 1);

    // Returns the frame length to the one passed with each encode call, so the same encoder works
    // again and the next frame takes number 2, leaving no gap after 1.
    ASSERT_EQ(opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_ARG)), OPUS_OK);
    vrl::KitClock::advanceMsForTesting(kFrameMs);
    f.feed(pcm);
    ASSERT_EQ(f.sink->sent.size(), 2u);
    EXPECT_EQ(f.sink->sent[1].seq, 2);
    EXPECT_GT(f.sink->sent[1].bytes, 0u);
}
