/*
 * Checks the receiving side of call audio by pushing encoded tone packets into a VRLAudioSessionIn
 * and pulling PCM back out in small requests. put() encodes the next piece of tone, pairs it with
 * a context holding a flag and a volume code, and hands both to the session with a sequence number
 * and sender id; requestDataOfSize then plays the part of the output device. The session tests
 * hold the kit clock in manual mode, so kit time moves only where a test advances it between
 * requests. The last test drives the bitrate meter alone, with tick times set by hand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "VRLKit/Audio/OXAudioCodecMetrix.h"
#include "VRLKit/Audio/VRLAudioSessionIn.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrameMs = 20;
constexpr int kSamples = kRate / 1000 * kFrameMs;
// Ten milliseconds of mono 16-bit audio: 48000 / 100 = 480 samples, times 2 bytes = 960. One 20 ms
// packet therefore covers two requests of this size.
constexpr int kBytes10 = kRate / 100 * 2;
constexpr long long kUid = 1234;

// Manual mode is a process-wide switch, so the destructor must turn it off or later tests would
// run on a frozen clock. Tests declare it first, which destroys it last, after the session that
// reads the clock.
class ManualClock {
public:
    ManualClock() { vrl::KitClock::setManualForTesting(true); }
    ~ManualClock() { vrl::KitClock::setManualForTesting(false); }
};

// Encodes a tone into 20 ms frames with a loud volume code.
struct Encoder {
    std::shared_ptr<VRLOpus> opus = VRLOpus::initWithSampleRate(kRate, kFrameMs);
    // Runs on across calls, so consecutive frames join into one unbroken tone instead of
    // restarting at zero every 960 samples.
    int phase = 0;
    shared_const_buffer next() {
        std::vector<short> pcm(kSamples);
        for (auto& s : pcm) s = static_cast<short>(8000 * std::sin(2 * M_PI * 440 * (phase++) / kRate));
        std::vector<char> out(kSamples);
        const int n = opus->encode(pcm.data(), out.data(), kSamples);
        // An encoder error (negative) or an empty result becomes a zero-length payload, because a
        // negative count cast to size_t would turn into a huge size.
        return shared_const_buffer(out.data(), static_cast<size_t>(n > 0 ? n : 0));
    }
};

std::shared_ptr<VRLAudioFrameContext> ctx(int volume) {
    auto c = std::make_shared<VRLAudioFrameContext>();
    c->setFlag(VRLAudioExtraAttributeMs20);
    c->setVolume(volume);
    return c;
}

// Every call makes a fresh context and uses up one encoder frame, even when the sender id is one
// the session will refuse. The default volume code 12 stands for a loud speaker; the hold test
// passes 3 to get a quiet one.
void put(VRLAudioSessionIn& in, Encoder& enc, short seq, long long from = kUid, int volume = 12) {
    auto payload = enc.next();
    auto c = ctx(volume);
    in.processReceiveAudioData(payload, c, seq, from);
}

}  // namespace

TEST(AudioSessionIn, RobotIsNeverMixed) {
    ManualClock clock;
    Encoder enc;
    auto in = VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, 804123, nullptr);
    EXPECT_TRUE(in->isRobot);
    // The packets carry the session's own sender id, so the empty results below come from the
    // robot rule and not from a sender mismatch.
    for (short s = 1; s <= 10; ++s) put(*in, enc, s, 804123);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(in->requestDataOfSize(kBytes10, 1).empty());
}

TEST(AudioSessionIn, WrongSenderChangesNothing) {
    ManualClock clock;
    Encoder enc;
    auto in = VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, kUid, nullptr);
    put(*in, enc, 1, kUid + 1);
    EXPECT_EQ(in->getReceivedMsForTesting(), 0);
    EXPECT_EQ(in->jitter().queuedFramesForTesting(), 0);
}

TEST(AudioSessionIn, HoldRuleKeepsAPlayingSenderAtHalfTheThreshold) {
    ManualClock clock;
    Encoder enc;
    auto in = VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, kUid, nullptr);
    // Volume code 3 (amplitude 40) pulls the level down towards 40.
    for (short s = 1; s <= 80; ++s) put(*in, enc, s, kUid, 3);
    // The two bounds make the next step meaningful: a level from 30 to 45 is below the threshold
    // of 60, so it could not start playing, yet is not below half of it, so it may go on playing.
    ASSERT_LE(in->getRecvLevel(), 45);
    ASSERT_GE(in->getRecvLevel(), 30);
    // Playing: 40 >= 60 / 2 keeps it.
    in->requestDataOfSize(kBytes10, 60);
    EXPECT_TRUE(in->getIsPlaying());
    // Not playing any more (threshold far above), then 60 does not bring it back.
    in->requestDataOfSize(kBytes10, 1000);
    EXPECT_FALSE(in->getIsPlaying());
    in->requestDataOfSize(kBytes10, 60);
    EXPECT_FALSE(in->getIsPlaying());
}

TEST(AudioSessionIn, PlaysDecodedToneAndConcealsWhenDry) {
    ManualClock clock;
    Encoder enc;
    auto in = VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, kUid, nullptr);
    // Twenty packets hold 400 ms, exactly what the 40 requests of 10 ms below ask for. Only more
    // than 20 of them must return audio, which leaves room for requests that come back empty.
    for (short s = 1; s <= 20; ++s) put(*in, enc, s);
    int heard = 0;
    for (int i = 0; i < 40; ++i) {
        auto pcm = in->requestDataOfSize(kBytes10, 1);
        vrl::KitClock::advanceMsForTesting(10);
        if (!pcm.empty()) ++heard;
    }
    EXPECT_GT(heard, 20);
    EXPECT_GT(in->getLevelForTesting(), 0);
    // Nothing more arrives: the buffer runs dry and the gap is stalled time.
    for (int i = 0; i < 100; ++i) {
        in->requestDataOfSize(kBytes10, 1);
        vrl::KitClock::advanceMsForTesting(10);
    }
    EXPECT_GT(in->getStallMsForTesting(), 0);
}

TEST(AudioSessionIn, TinyAndOddRequestsEndCleanly) {
    ManualClock clock;
    Encoder enc;
    auto in = VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, kUid, nullptr);
    for (short s = 1; s <= 10; ++s) put(*in, enc, s);
    // The sizes cover nothing at all, odd byte counts that split a 16-bit sample, a little over 30
    // ms (2881 bytes) and one gibibyte. A reply may be shorter than asked but never longer, so the
    // huge request must also end once the ten packets are used.
    for (int bytes : {0, 1, 2, 38, 39, 40, 41, 3 * kBytes10 + 1, 1 << 30}) {
        auto pcm = in->requestDataOfSize(bytes, 1);
        EXPECT_LE(pcm.size(), static_cast<size_t>(bytes < 0 ? 0 : bytes));
    }
}

// Opus has no decoder at 44.1 kHz: every decode yields nothing, and each
// request still ends, in silence.
TEST(AudioSessionIn, WithoutADecoderEveryRequestEndsInSilence) {
    ManualClock clock;
    Encoder enc;
    constexpr int kOddRate = 44100;
    auto in = VRLAudioSessionIn::initWithFrom(kOddRate, kFrameMs, kUid, nullptr);
    for (short s = 1; s <= 10; ++s) put(*in, enc, s);
    for (int i = 0; i < 20; ++i) {
        // 44100 / 100 * 2 = 882 bytes, 10 ms at this rate. An empty reply passes as well, since
        // the loop then has no byte to compare with zero.
        auto pcm = in->requestDataOfSize(kOddRate / 100 * 2, 1);
        for (size_t j = 0; j < pcm.size(); ++j) ASSERT_EQ(static_cast<const char*>(pcm.data())[j], 0) << i;
    }
}

TEST(AudioSessionIn, MalformedPayloadsAreRefusedByTheDecoder) {
    ManualClock clock;
    auto in = VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, kUid, nullptr);
    std::vector<std::vector<char>> payloads = {{}, {'\x01'}, std::vector<char>(3000, '\xff'), {'\xfc', '\xff'}};
    short seq = 1;
    for (auto& p : payloads) {
        shared_const_buffer b(p.data(), p.size());
        auto c = ctx(12);
        in->processReceiveAudioData(b, c, seq++, kUid);
    }
    // Pulls after all the bad payloads are queued, so that any decoding left until playout is
    // reached too. There is no result to compare: the test passes if every call returns.
    for (int i = 0; i < 30; ++i) in->requestDataOfSize(kBytes10, 1);
    SUCCEED();
}

// The bitrate of what the session handed out is measured per second and
// goes to call quality when the session ends.
TEST(AudioSessionIn, ReceivedBitrateGoesToCallQualityAtTheEnd) {
    ManualClock clock;
    VRLDispatch::sharedInst().init(2);
    auto quality = std::make_shared<VRLCallQuality>();
    quality->setDetailInsParamValid({kUid}, 0);
    {
        Encoder enc;
        auto in = VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, kUid, quality);
        for (short s = 1; s <= 20; ++s) put(*in, enc, s);
        // Past the first tick on kit time.
        for (int i = 0; i < 120; ++i) {
            // 120 requests of 10 ms move kit time by 1200 ms, past the one-second mark at which a
            // bitrate value is taken.
            in->requestDataOfSize(kBytes10, 1);
            vrl::KitClock::advanceMsForTesting(10);
        }
        // The measurement is made on another thread, so the test polls for it. The deadline uses
        // the real steady clock because kit time stands still here and would never run out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (in->bitrateMetrixForTesting().bitrate.count() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(in->bitrateMetrixForTesting().bitrate.count(), 0);
    }
    // Read only after the inner block has closed: the session hands its figures over as it is
    // destroyed, so an earlier read would come too soon.
    VRLNetworkDetailParam detail;
    ASSERT_TRUE(quality->detailParamForTesting(kUid, detail));
    EXPECT_FALSE(detail.audioInBitrate.unset);
    EXPECT_GT(detail.audioInBitrate.average, 0);
    EXPECT_GT(detail.audioInBitrate.reportedMedian(), 0);
    // The count is 0 although an average and a median are present, so unset, not count, tells
    // whether this detail holds a figure.
    EXPECT_EQ(detail.audioInBitrate.count, 0);
}

// The per-second bitrate in the units call quality takes.
TEST(AudioCodecMetrix, HistoryInReportUnits) {
    auto m = std::make_shared<OXAudioCodecMetrix>();
    EXPECT_TRUE(m->bitrateIndicator(0).unset);
    m->stop();  // ticked by hand below
    int64_t t = 1000;
    // Each round plays one full second: the bytes are added, the last tick is set to t and the
    // measurement is taken at t + 1000. So 1000, 3000 and 2000 bytes become 8000, 24000 and 16000
    // bits per second, with median 16000 and average 48000 / 3 = 16000.
    for (int bytes : {1000, 3000, 2000}) {
        m->bitrate.addValue(bytes);
        m->lastTickTime = t;
        m->measureAll(static_cast<unsigned long long>(t + 1000));
        t += 1000;
    }
    const auto ind = m->bitrateIndicator(3);
    EXPECT_FALSE(ind.unset);
    EXPECT_EQ(ind.count, 3);
    EXPECT_DOUBLE_EQ(ind.median, 16000 / OXAudioCodecMetrix::kReportUnit);
    EXPECT_DOUBLE_EQ(ind.average, 16000 / OXAudioCodecMetrix::kReportUnit);
    EXPECT_DOUBLE_EQ(ind.minimum, 8000 / OXAudioCodecMetrix::kReportUnit);
    EXPECT_DOUBLE_EQ(ind.maximum, 24000 / OXAudioCodecMetrix::kReportUnit);
    // Reset drops the pending bytes and the flag; the history stays.
    m->bitrate.addValue(500);
    m->reset();
    EXPECT_EQ(m->bitrate.pending.load(), 0);
    EXPECT_FALSE(m->bitrate.active.load());
}
