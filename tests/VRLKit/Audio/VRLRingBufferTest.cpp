/*
 * Checks the audio ring buffer in two parts: byte storage, then the search for a piece of sound
 * that can be cut to play faster. The storage tests fix the exact rules on free space, dropping,
 * wrapping and resizing, and a random run then compares the ring with a deque that follows the
 * same rules. The pitch tests fill a ring with synthetic waveforms of known period and check that
 * the cut matches that period. Lengths and cuts are in bytes, while the waveforms are built in
 * 16-bit samples, hence the factors of two.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "VRLKit/Audio/VRLRingBuffer.h"

namespace {

// Builds n consecutive character values, so a lost or reordered byte shows up in a comparison:
// bytes(4, 'e') is "efgh".
std::string bytes(int n, char first) {
    std::string s(n, '\0');
    for (int i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
    return s;
}

TEST(VRLRingBuffer, TinyRingHoldsOneByteLessThanItsCapacity) {
    VRLRingBuffer ring;
    ring.initWithBufferSize(0);
    EXPECT_EQ(ring.capacity(), VRLRingBuffer::kMinimumCapacity);
    // A put needs strictly more free space than it writes. Ten bytes into an empty ring of ten are
    // refused, and nine are the most it holds.
    EXPECT_FALSE(ring.putData(bytes(10, 'a').data(), 10));
    EXPECT_TRUE(ring.putData(bytes(9, 'a').data(), 9));
    EXPECT_EQ(ring.availableDataSize(), 9);
    EXPECT_FALSE(ring.putData("x", 1));  // free space 1 is not larger than 1

    // The constructor raises a negative size to the same minimum as a zero passed to the init
    // call.
    VRLRingBuffer fresh(-5);
    EXPECT_EQ(fresh.capacity(), VRLRingBuffer::kMinimumCapacity);
    VRLRingBuffer byDefault;
    EXPECT_EQ(byDefault.capacity(), 262144);
}

TEST(VRLRingBuffer, PutFrameIntoAFullRingDropsTheOldestBytes) {
    VRLRingBuffer ring(10);
    ring.putFrame(bytes(4, 'a').data(), 4);  // abcd
    ring.putFrame(bytes(4, 'e').data(), 4);  // abcdefgh, free 2
    ASSERT_EQ(ring.availableDataSize(), 8);
    // Only 2 bytes are free, so the ring drops as many old bytes as the frame is long. Dropping
    // three would have been enough, but whole frames go, which leaves 8 bytes again.
    ring.putFrame(bytes(4, 'i').data(), 4);  // drops abcd
    EXPECT_EQ(ring.availableDataSize(), 8);
    char out[8];
    ASSERT_TRUE(ring.getData(out, 8));
    EXPECT_EQ(std::string(out, 8), "efghijkl");
}

TEST(VRLRingBuffer, NullSourceStoresSilenceAndNullTargetDiscards) {
    VRLRingBuffer ring;
    ring.putFrame(bytes(10, 'a').data(), 10);
    ring.putFrame(nullptr, 960);
    EXPECT_EQ(ring.availableDataSize(), 970);
    // Reading into null moves the read position past the ten letters, so the next read starts at
    // the silence.
    ASSERT_TRUE(ring.getData(nullptr, 10));
    // Prefilled with a non-zero value, so the zeros checked below must have come from the ring.
    std::vector<char> out(960, 'x');
    ASSERT_TRUE(ring.getData(out.data(), 960));
    EXPECT_EQ(out, std::vector<char>(960, '\0'));
    // The ring is empty by now, and a read of zero bytes still succeeds.
    EXPECT_TRUE(ring.getData(nullptr, 0));
}

TEST(VRLRingBuffer, ShortGetTakesNothing) {
    VRLRingBuffer ring(64);
    ring.putFrame(bytes(20, 'a').data(), 20);
    char out[32];
    // One byte too many fails as a whole: no partial read, and the 20 bytes stay available for the
    // exact read below.
    EXPECT_FALSE(ring.getData(out, 21));
    EXPECT_EQ(ring.availableDataSize(), 20);
    EXPECT_FALSE(ring.hasFrameOfSize(21));
    EXPECT_TRUE(ring.hasFrameOfSize(20));
    ring.getFrame(out, 20);
    EXPECT_EQ(std::string(out, 20), bytes(20, 'a'));
    ring.putFrame("zz", 2);
    ring.clean();
    EXPECT_EQ(ring.availableDataSize(), 0);
}

TEST(VRLRingBuffer, CopiesSplitAtTheEndOfStorage) {
    VRLRingBuffer ring(16);
    ASSERT_TRUE(ring.putData(bytes(10, 'a').data(), 10));
    // Moves both positions to offset 10 with the ring empty, which sets up the wrap without
    // filling it.
    ASSERT_TRUE(ring.getData(nullptr, 10));
    ASSERT_TRUE(ring.putData(bytes(6, 'A').data(), 6));  // ends exactly at the end of storage
    EXPECT_EQ(ring.availableDataSize(), 6);
    ASSERT_TRUE(ring.putData(bytes(5, 'a').data(), 5));  // starts again at 0
    // The buffer head is the start of the storage, not the read position, so the wrapped bytes are
    // seen there while six older ones are still unread.
    EXPECT_EQ(std::memcmp(ring.get_buffer_head(), "abcde", 5), 0);
    char out[11];
    // This read takes offsets 10 to 15 first and then 0 to 4, and must join the two parts in
    // order.
    ASSERT_TRUE(ring.getData(out, 11));
    EXPECT_EQ(std::string(out, 11), bytes(6, 'A') + bytes(5, 'a'));
}

TEST(VRLRingBuffer, FrameLargerThanTheRingKeepsItsNewestBytes) {
    VRLRingBuffer ring(10);
    ring.putFrame(bytes(3, 'a').data(), 3);
    ring.putFrame(bytes(14, 'A').data(), 14);
    ASSERT_EQ(ring.availableDataSize(), 9);
    char out[9];
    ASSERT_TRUE(ring.getData(out, 9));
    // A ring of ten keeps nine bytes, so the first five of the fourteen are lost, along with the
    // "abc" stored before.
    EXPECT_EQ(std::string(out, 9), bytes(14, 'A').substr(5));
}

TEST(VRLRingBuffer, ResizingKeepsBytesAndResetsState) {
    VRLRingBuffer ring(8);
    ring.setSampleRate(48000);
    ring.putFrame("abc", 3);
    ring.initWithBufferSize(32);
    EXPECT_EQ(ring.capacity(), 32);
    EXPECT_EQ(ring.getSampleRate(), 0);
    EXPECT_EQ(ring.availableDataSize(), 0);
    // The old bytes are still in the storage but no longer count as data: a resize carries over
    // the memory and resets the positions and the sample rate.
    EXPECT_EQ(std::memcmp(ring.get_buffer_head(), "abc", 3), 0);
}

// Random mixed operations against a deque of bytes.
TEST(VRLRingBuffer, BehavesLikeADequeUnderRandomOperations) {
    // Lengths of 0 to 59 against an odd capacity of 101 make wraps fall at many different offsets
    // and often fill the ring.
    constexpr int kCapacity = 101;
    VRLRingBuffer ring(kCapacity);
    std::deque<char> model;
    // The fixed seed makes a failing step repeat in the same way on the next run.
    std::mt19937 rng(7);
    char next = 0;
    for (int step = 0; step < 100000; ++step) {
        const int len = static_cast<int>(rng() % 60);
        std::vector<char> buf(len);
        switch (rng() % 3) {
            case 0: {
                // A counter that runs on through all writes and wraps around, so neighbouring
                // bytes differ and a shifted read is noticed.
                for (auto& c : buf) c = next++;
                ring.putFrame(buf.data(), len);
                // Mirrors the drop rule: when the free space is not larger than the frame, a
                // frame's length of old bytes goes, or all there are. With 80 stored and 30
                // coming, 21 are free, so 30 are dropped and the size is 80 again.
                if (len > 0 && kCapacity - static_cast<int>(model.size()) <= len) {
                    for (int i = 0; i < len && !model.empty(); ++i) model.pop_front();
                }
                model.insert(model.end(), buf.begin(), buf.end());
                break;
            }
            case 1: {
                for (auto& c : buf) c = next++;
                // Unlike putFrame, putData drops nothing: when the bytes do not fit, both the ring
                // and the model stay as they were.
                const bool fits = kCapacity - static_cast<int>(model.size()) > len;
                ASSERT_EQ(ring.putData(buf.data(), len), fits);
                if (fits) model.insert(model.end(), buf.begin(), buf.end());
                break;
            }
            default: {
                const bool enough = static_cast<int>(model.size()) >= len;
                ASSERT_EQ(ring.getData(buf.data(), len), enough);
                if (enough) {
                    for (int i = 0; i < len; ++i) {
                        ASSERT_EQ(buf[i], model.front());
                        model.pop_front();
                    }
                }
            }
        }
        ASSERT_EQ(ring.availableDataSize(), static_cast<int>(model.size()));
        // One byte of the capacity is always left unused, so the size never reaches it.
        ASSERT_LT(ring.availableDataSize(), kCapacity);
    }
}

// ---- pitch search ------------------------------------------------------

constexpr int kRate = 48000;
constexpr int kFrameBytes = 960;  // 10 ms of 48 kHz mono

// A 200 Hz pulse train; with `formant` every pulse rings through a damped
// 700 Hz resonance over the period, as voiced speech does.
std::vector<int16_t> pulseTrain(int samples, int period, int phase, bool formant) {
    std::vector<int16_t> pcm(samples, 0);
    for (int start = phase; start < samples; start += period) {
        // Each pulse stops at the start of the next or at the end of the buffer, so pulses never
        // overlap.
        for (int k = 0; k < period && start + k < samples; ++k) {
            // The ringing starts at 12000 and decays by a factor of e every 40 samples. Over a
            // 240-sample period that leaves about 30, so the next pulse stands out clearly.
            const double v = formant ? 12000 * std::exp(-k / 40.0) * std::cos(2 * M_PI * 700 * k / kRate)
                                     : (k == 0 ? 16000 : 0);
            pcm[start + k] = static_cast<int16_t>(v);
        }
    }
    return pcm;
}

// Writes the samples in 10 ms pieces of 480 samples, as 960 bytes each. A remainder shorter than a
// piece is not written; the 100 ms signals used here divide evenly into ten.
void feed(VRLRingBuffer& ring, const std::vector<int16_t>& pcm) {
    const char* p = reinterpret_cast<const char*>(pcm.data());
    const int total = static_cast<int>(pcm.size() * 2);
    for (int off = 0; off + kFrameBytes <= total; off += kFrameBytes) ring.putFrame(p + off, kFrameBytes);
}

TEST(VRLRingBuffer, PitchSearchFindsAWholePeriodOfA200HzPulseTrain) {
    constexpr int kPeriod = kRate / 200;  // 240 samples
    // Shifting the train in steps of 3 samples puts the end of the data at 80 different places
    // within the period.
    for (int phase = 0; phase < kPeriod; phase += 3) {
        for (const int level : {0, 3, 6}) {
            VRLRingBuffer ring;
            ring.setSampleRate(kRate);
            feed(ring, pulseTrain(kRate / 10, kPeriod, phase, true));  // 100 ms
            const int before = ring.availableDataSize();
            const int cut = ring.tryFastPlay(level);
            EXPECT_GT(cut, 0) << "phase " << phase << " level " << level;
            // The cut is in bytes, so one period of 240 samples is 480 bytes. A multiple of that
            // joins the waveform at the same point of its cycle.
            EXPECT_EQ(cut % (2 * kPeriod), 0) << "phase " << phase << " level " << level << " cut " << cut;
            // The returned count must be exactly what left the ring.
            EXPECT_EQ(ring.availableDataSize(), before - cut);
        }
    }
}

// Bare impulses: the search compares the newest stretch with the one before
// it, so when the window ends in the silent gap between two impulses a short
// silent piece qualifies; otherwise the cut is a whole period. Either way no
// impulse is cut off.
TEST(VRLRingBuffer, PitchSearchOnBareImpulsesCutsAPeriodOrSilence) {
    constexpr int kPeriod = kRate / 200;
    for (int phase = 0; phase < kPeriod; phase += 3) {
        const std::vector<int16_t> pcm = pulseTrain(kRate / 10, kPeriod, phase, false);
        VRLRingBuffer ring;
        ring.setSampleRate(kRate);
        feed(ring, pcm);
        const int cut = ring.findPitch(0);
        ASSERT_GT(cut, 0) << phase;
        if (cut % (2 * kPeriod) == 0) continue;
        // For any other length, the newest samples that the cut would span must all be zero, so no
        // impulse is lost. The cut is halved to turn bytes into samples.
        for (size_t i = pcm.size() - cut / 2; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 0) << "phase " << phase;
    }
}

TEST(VRLRingBuffer, PitchSearchOnQuietAndShortHistory) {
    VRLRingBuffer ring;
    ring.setSampleRate(kRate);
    ring.putFrame(nullptr, kFrameBytes);
    EXPECT_EQ(ring.findPitch(0), 0);  // write position below one 20 ms block
    ring.putFrame(nullptr, kFrameBytes);
    EXPECT_EQ(ring.findPitch(0), 96);  // silence: n / 10 with n = 960

    VRLRingBuffer noRate;
    // 4000 bytes would cover two 20 ms blocks at 48 kHz, so the zero results below come from the
    // unset sample rate and not from too little data.
    noRate.putFrame(nullptr, 4000);
    EXPECT_EQ(noRate.findPitch(3), 0);
    EXPECT_EQ(noRate.tryFastPlay(3), 0);
}

TEST(VRLRingBuffer, PitchSearchOnVoicedAudioCutsAnEvenCountBelowTheWindow) {
    // A vowel-like sum of harmonics of 150 Hz.
    std::vector<int16_t> pcm(kRate / 10);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0;
        // The harmonic weights add up to less than 2.3, so the factor of 5000 below keeps the peak
        // under 11500, inside the 16-bit range.
        for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * 150 * h * t) / h;
        pcm[i] = static_cast<int16_t>(5000 * v);
    }
    VRLRingBuffer ring;
    ring.setSampleRate(kRate);
    feed(ring, pcm);
    const int cut = ring.findPitch(2);
    EXPECT_GT(cut, 0);
    EXPECT_EQ(cut % 2, 0);
    EXPECT_LT(cut, 2 * 960);
    // One period of 150 Hz is 320 samples, or 640 bytes. Together with the limit above, only 640
    // and 1280 can pass.
    EXPECT_EQ(cut % (2 * kRate / 150), 0) << cut;
}

}  // namespace
