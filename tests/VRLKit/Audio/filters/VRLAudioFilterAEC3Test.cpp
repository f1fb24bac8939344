// The echo-cancellation capture filter: chunking, the reference ring and its
// clock repairs on the kit's manual clock, gain-control swaps under load, and
// echo removal with real speech fed the way the engine feeds it.

#include "VRLKit/Audio/VRLAudioFilterAEC3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/VRLKit/Audio/support/AudioSignals.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChunk = 480;
constexpr int kChunkBytes = 2 * kChunk;

std::vector<int16_t> tone(int samples, int16_t amplitude) {
    std::vector<int16_t> x(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) x[i] = static_cast<int16_t>((i % 48 < 24) ? amplitude : -amplitude);
    return x;
}

char* bytes(std::vector<int16_t>& x) { return reinterpret_cast<char*>(x.data()); }

}  // namespace

TEST(VRLAudioFilterAEC3, WholeChunksOnlyAndRefusedRatesPassThrough) {
    vrltest::LogCapture log;
    VRLAudioFilterAEC3 f(kRate);
    EXPECT_EQ(f.filterType(), 4);
    EXPECT_EQ(f.sampleCount(), kChunk);
    EXPECT_FALSE(f.skipWhileMuted());
    EXPECT_TRUE(f.active());
    std::vector<int16_t> odd = tone(600, 1000);  // 1200 bytes: not whole chunks
    const std::vector<int16_t> copy = odd;
    f.filterAudio(bytes(odd), 1200);
    EXPECT_EQ(odd, copy);
    EXPECT_TRUE(log.contains("filter AEC3 不能处理的size：1200.sample:600, cnt:480,frames:1"));
    f.filterAudio(nullptr, 960);
    f.filterAudio(bytes(odd), 0);
    f.filterAudio(bytes(odd), -2);
    std::vector<int16_t> chunk = tone(kChunk + 1, 1000);
    f.filterAudio(bytes(chunk), kChunkBytes + 1);  // trailing odd byte left alone

    VRLAudioFilterAEC3 refused(44100);  // the canceller has no 44.1 kHz mode
    EXPECT_FALSE(refused.active());
    std::vector<int16_t> in = tone(441, 5000);
    const std::vector<int16_t> before = in;
    refused.putReferenceAudio(bytes(in), 882, 0);
    refused.filterAudio(bytes(in), 882);
    refused.enableAgc(true);
    refused.setFixGain(6);
    EXPECT_EQ(in, before);
}

TEST(VRLAudioFilterAEC3, ReferenceWithoutTimeNeverSetsTheClock) {
    VRLAudioFilterAEC3 f(kRate);
    std::vector<int16_t> x = tone(kChunk, 3000);
    for (int i = 0; i < 5; ++i) f.putReferenceAudio(bytes(x), kChunkBytes, 0);
    EXPECT_EQ(f.referenceTimeForTesting(), 0);
    EXPECT_EQ(f.referenceBytesForTesting(), 5 * kChunkBytes);
    f.filterAudio(bytes(x), kChunkBytes, false, 123456, -1);  // timing checks skipped
    EXPECT_EQ(f.referenceBytesForTesting(), 4 * kChunkBytes);
}

TEST(VRLAudioFilterAEC3, AStarvedReferenceGivesSilenceAndALogLine) {
    vrltest::LogCapture log;
    VRLAudioFilterAEC3 f(kRate);
    std::vector<int16_t> half = tone(kChunk / 2, 3000);
    std::vector<int16_t> cap = tone(kChunk, 3000);
    for (int i = 0; i < 4; ++i) {
        f.putReferenceAudio(bytes(half), kChunkBytes / 2, 0);  // 5 ms per 10 ms
        f.filterAudio(bytes(cap), kChunkBytes);
    }
    EXPECT_TRUE(log.contains("reference ring buffer out of data. left:480"));
}

TEST(VRLAudioFilterAEC3, OverflowsAndClockRepairsFollowTheRules) {
    vrl::ScopedManualClock clock;
    vrl::Random::seed(1);
    vrltest::LogCapture log;
    VRLAudioFilterAEC3 f(kRate);
    // 100 ms pieces into an 800 ms ring, nothing taken out: the eighth put
    // overflows and drops two pieces, so every second put after it does.
    std::vector<int16_t> piece = tone(4800, 2000);
    for (int i = 0; i < 7; ++i) f.putReferenceAudio(bytes(piece), 9600, 0);
    EXPECT_EQ(log.count("AEC3 reference buffer full"), 0u);
    for (int i = 0; i < 10; ++i) {
        vrl::KitClock::advanceMsForTesting(10);
        f.putReferenceAudio(bytes(piece), 9600, 0);
    }
    EXPECT_EQ(log.count("pick 19200 first."), 5u);
    EXPECT_EQ(log.count("Too many full"), 0u);
    vrl::KitClock::advanceMsForTesting(10);
    f.putReferenceAudio(bytes(piece), 9600, 0);  // the sixth within a second
    EXPECT_EQ(log.count("Too many full in short time"), 1u);
    EXPECT_LE(f.referenceBytesForTesting(), 76800 - 1);

    // Clock: the first stamped put sets the reference time.
    VRLAudioFilterAEC3 g(kRate);
    std::vector<int16_t> ten = tone(kChunk, 2000);
    g.putReferenceAudio(bytes(ten), kChunkBytes, 100000);
    EXPECT_EQ(g.referenceTimeForTesting(), 100000);
    g.putReferenceAudio(bytes(ten), kChunkBytes, 100010);  // on time: unchanged
    EXPECT_EQ(g.referenceTimeForTesting(), 100000);
    // Taking a chunk advances the reference time by 10 ms.
    std::vector<int16_t> cap = tone(kChunk, 100);
    g.filterAudio(bytes(cap), kChunkBytes, false, 100000, -1);
    EXPECT_EQ(g.referenceTimeForTesting(), 100010);
    // A stamp far behind what the buffer implies: soft reset, resynchronised.
    const auto behindBefore = VRLAudioFilterAEC3::counters().timeBehind;
    g.putReferenceAudio(bytes(ten), kChunkBytes, 100500);
    EXPECT_EQ(VRLAudioFilterAEC3::counters().timeBehind, behindBefore + 1);
    EXPECT_TRUE(log.contains("AEC need soft reset. Impl this next version"));
    EXPECT_EQ(g.referenceTimeForTesting(), 100490);  // stamp less what was buffered before
    EXPECT_EQ(g.referenceBytesForTesting(), 0);
    g.putReferenceAudio(bytes(ten), kChunkBytes, 100500);  // empty ring: the stamp is the time
    EXPECT_EQ(g.referenceTimeForTesting(), 100500);
    // Capture 200 ms ahead of the reference: counted as a large lead.
    const auto leadBefore = VRLAudioFilterAEC3::counters().largeLead;
    g.filterAudio(bytes(cap), kChunkBytes, false, 100700, -1);
    EXPECT_EQ(VRLAudioFilterAEC3::counters().largeLead, leadBefore + 1);
    EXPECT_TRUE(log.contains("AEC: input time is much larger (200 ms) than ref time"));
}

TEST(VRLAudioFilterAEC3, GainControlSwapsWhileChunksRun) {
    vrltest::LogCapture log;
    VRLAudioFilterAEC3 f(kRate);
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        std::vector<int16_t> cap = tone(2 * kChunk, 4000);
        std::vector<int16_t> ref = tone(2 * kChunk, 4000);
        while (!stop.load()) {
            f.putReferenceAudio(bytes(ref), 2 * kChunkBytes, 0);
            f.filterAudio(bytes(cap), 2 * kChunkBytes);
        }
    });
    for (int i = 0; i < 20; ++i) {
        f.enableAgc(i % 2 == 0);
        f.setFixGain(static_cast<float>(i));
        f.setUsingCaptureOutput(i % 3 != 0);
        f.captureGainLevelChanged();
    }
    stop.store(true);
    capture.join();
    EXPECT_EQ(log.count("enable agc2"), 10u);
    EXPECT_EQ(log.count("disable agc2"), 10u);
    EXPECT_TRUE(log.contains("set agc fix gain to 19.000000"));
}

TEST(VRLAudioFilterAEC3, RemovesTheEchoOfWhatWasPlayed) {
    if (!vrltest::haveSpeechTools()) GTEST_SKIP() << "espeak-ng or sox missing";
    vrltest::TestDataDir dir;
    vrltest::Pcm far = vrltest::speech(dir.path(),
                                       "Every morning the train leaves the station at seven. "
                                       "The quick brown fox jumps over the lazy dog.",
                                       kRate);
    ASSERT_FALSE(far.empty());
    // The loudspeaker's sound reaches the microphone 70 ms later, 12 dB weaker.
    constexpr size_t kDelay = kRate * 70 / 1000;
    vrltest::Pcm echo = vrltest::scaledTo(vrltest::delayed(far, kDelay, far.size()), far, -12);
    VRLAudioFilterAEC3 f(kRate);
    vrltest::Pcm out = echo;
    const long long t0 = 1000000;
    for (size_t i = 0; i + kChunk <= far.size(); i += kChunk) {
        const long long ts = t0 + static_cast<long long>(i) * 1000 / kRate;
        f.putReferenceAudio(reinterpret_cast<const char*>(&far[i]), kChunkBytes, ts);
        f.filterAudio(reinterpret_cast<char*>(&out[i]), kChunkBytes, false, ts, -1);
    }
    const size_t from = 3 * kRate;
    const double erle = vrltest::energyDb(echo, from) - vrltest::energyDb(out, from);
    std::printf("filter ERLE after 3 s: %.1f dB\n", erle);
    EXPECT_GT(erle, 30);
}
