/*
 * Drives an external audio stream through a scripted converter and checks what goes in, what comes
 * out and what is refused. Blocks of 16-bit PCM pass from append through the converter into a ring
 * of mono samples at the output rate, and getData takes bytes from that ring. The fixture
 * publishes its script through a global pointer before a stream is built, because the factory is a
 * plain function, and the tests later read the converter calls back from the script. Amounts are
 * in bytes: at 48 kHz mono, 1 ms is 96 bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/VRLKit/Audio/Device/ScriptedAudioConverter.h"
#include "VRLKit/Audio/Device/OXExternalAudioStream.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::ConverterScript;
using vrltest::ScriptedAudioConverter;

// The factory is a plain function; it reads the script of the current test.
ConverterScript* gScript = nullptr;

// Needs gScript to be set, so streams may be built only between the fixture's SetUp and TearDown.
OXExternalAudioStreamImpl* scriptedFactory(OXExternalAudioStream*) { return new ScriptedAudioConverter(*gScript); }

class ExternalStreamTest : public testing::Test {
protected:
    void SetUp() override { gScript = &script; }
    void TearDown() override { gScript = nullptr; }

    // Interleaved samples 0, 1, 2, ... (each repeated over the channels).
    static std::vector<uint8_t> pcm(int frames, int channels, int first = 0) {
        std::vector<uint8_t> out(static_cast<size_t>(frames) * channels * 2);
        for (int i = 0; i < frames; ++i) {
            // Values wrap to 16 bits once first + i passes 32767; long runs rely on the reader
            // wrapping in the same way.
            const int16_t v = static_cast<int16_t>(first + i);
            for (int c = 0; c < channels; ++c) std::memcpy(&out[(i * channels + c) * 2], &v, 2);
        }
        return out;
    }

    ConverterScript script;
};

TEST_F(ExternalStreamTest, FirstStreamsOfAProcessAreNumberedFromOne) {
    // A fresh process (the threadsafe style re-runs the binary for this case).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            gScript = &script;
            OXExternalAudioStream a(48000, 48000, 1, scriptedFactory);
            OXExternalAudioStream b(48000, 48000, 1, scriptedFactory);
            std::exit(a.getStreamIndex() * 10 + b.getStreamIndex());
        },
        testing::ExitedWithCode(12), "");
    OXExternalAudioStream c(48000, 48000, 1, scriptedFactory);
    OXExternalAudioStream d(48000, 48000, 1, scriptedFactory);
    // In this process other tests may have made streams already, so only the step between two
    // neighbours is checked, not the absolute numbers.
    EXPECT_EQ(d.getStreamIndex(), c.getStreamIndex() + 1);
}

TEST_F(ExternalStreamTest, AcceptsABlockOnlyWithFiveMsToSpare) {
    vrltest::LogCapture log;
    OXExternalAudioStream s(48000, 48000, 2, scriptedFactory);
    // 960000 bytes at 96 bytes per ms is 10 s of audio.
    EXPECT_EQ(s.ringCapacity(), 960000);
    // Fill to 957600 bytes: 2400 bytes (25 ms) stay free.
    const auto big = pcm(478800, 2);
    ASSERT_TRUE(s.append(big.data(), big.size()));
    ASSERT_EQ(s.bufferedBytesForTesting(), 957600);
    const auto block = pcm(960, 2);  // 20 ms of 48 kHz stereo, 3840 bytes
    ASSERT_EQ(block.size(), 3840u);
    // As mono the block takes 1920 bytes. 25 ms are free, exactly the block's 20 ms plus the 5 ms
    // to spare, so it fits and leaves 480 bytes.
    EXPECT_TRUE(s.append(block.data(), block.size()));
    EXPECT_FALSE(s.append(block.data(), block.size()));  // 5 ms free now
    EXPECT_TRUE(log.contains("Too long buffering data."));
    EXPECT_TRUE(log.contains("inputDur: 20, outDur: 5, buffer: (size: 480, buffered: 959520), input: (size: 3840, "
                             "chanel: 2, sample rate: 48000), output: (sample rate: 48000), stat: (in: 959520, out: 0)"));
    std::vector<char> out(1920);
    // Each read of 960 bytes frees 10 ms. After the first, 15 ms are free, still short of the 25
    // needed; the second brings it to 25.
    ASSERT_TRUE(s.getData(out.data(), 960));
    EXPECT_FALSE(s.append(block.data(), block.size()));  // 15 ms free
    ASSERT_TRUE(s.getData(out.data(), 960));
    EXPECT_TRUE(s.append(block.data(), block.size()));  // 25 ms free again

    // The converter was set up once, for mono at the output rate, with room
    // for the whole ring.
    const auto calls = script.snapshot();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "size 960000");
    EXPECT_EQ(calls[1], "init 48000/1 48000/2");
    int inits = 0;
    // rfind with position 0 matches only at the start, so this adds 1 for each call that begins
    // with "init".
    for (const auto& c : calls) inits += c.rfind("init", 0) == 0;
    EXPECT_EQ(inits, 1);
}

TEST_F(ExternalStreamTest, ConvertedSamplesComeOutInOrder) {
    OXExternalAudioStream s(48000, 16000, 2, scriptedFactory);
    const auto block = pcm(160, 2, 100);  // 10 ms at 16 kHz
    ASSERT_TRUE(s.append(block.data(), block.size()));
    // 160 frames at 16 kHz become 480 at 48 kHz, and 480 mono samples of 2 bytes are 960 bytes.
    EXPECT_EQ(s.bufferedBytesForTesting(), 960);  // 10 ms at 48 kHz mono
    std::vector<int16_t> out(480);
    ASSERT_TRUE(s.getData(reinterpret_cast<char*>(out.data()), 960));
    EXPECT_EQ(out[0], 100);
    // Going from 16 to 48 kHz turns each input sample into three, so index 3 holds the second one,
    // 101, and index 479 holds 100 + 479 / 3 = 259.
    EXPECT_EQ(out[3], 101);
    EXPECT_EQ(out[479], 259);
}

TEST_F(ExternalStreamTest, CleanTakesEffectAtTheNextAppend) {
    OXExternalAudioStream s(48000, 48000, 1, scriptedFactory);
    const auto first = pcm(480, 1, 1);
    ASSERT_TRUE(s.append(first.data(), first.size()));
    // Only requests the clean; the ring is emptied by the next append, so a read in between still
    // gets old samples.
    s.clean();
    std::vector<int16_t> out(240);
    ASSERT_TRUE(s.getData(reinterpret_cast<char*>(out.data()), 480));  // old data still there
    EXPECT_EQ(out[0], 1);
    const auto second = pcm(480, 1, 1000);
    ASSERT_TRUE(s.append(second.data(), second.size()));
    // Just the second block. Had the old data stayed, the 480 unread bytes would make it 1440.
    EXPECT_EQ(s.bufferedBytesForTesting(), 960);
    ASSERT_TRUE(s.getData(reinterpret_cast<char*>(out.data()), 480));
    EXPECT_EQ(out[0], 1000);
    const auto calls = script.snapshot();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "clean"), calls.end());
}

TEST_F(ExternalStreamTest, ShortReadTakesNothingButIsCounted) {
    // Kit time stands still, so the valid time can be compared for equality with the current wall
    // time below.
    vrl::ScopedManualClock clock;
    OXExternalAudioStream s(48000, 48000, 1, scriptedFactory);
    const auto block = pcm(250, 1);
    ASSERT_TRUE(s.append(block.data(), block.size()));
    std::vector<char> out(960);
    EXPECT_FALSE(s.getData(out.data(), 960));
    EXPECT_EQ(s.bufferedBytesForTesting(), 500);
    EXPECT_EQ(s.getDataValidTime(), 0);
    // The output counter grows by the size asked for even though the read failed, while the valid
    // time stays 0.
    EXPECT_EQ(s.outBytes(), 960);
    ASSERT_TRUE(s.getData(out.data(), 500));
    EXPECT_EQ(s.getDataValidTime(), vrl::KitClock::wallMs());
    // 960 from the failed read plus 500 from the successful one.
    EXPECT_EQ(s.outBytes(), 1460);
    EXPECT_EQ(s.inBytes(), 500);
}

TEST_F(ExternalStreamTest, InvalidStreamsRefuseAppends) {
    const auto block = pcm(480, 1);
    struct Case {
        int outRate;
        int inRate;
        int channels;
    };
    // A zero input rate, zero channels, a negative channel count and a zero output rate: each
    // alone makes the stream invalid.
    for (const Case c : {Case{48000, 0, 1}, Case{48000, 48000, 0}, Case{48000, 44100, -2}, Case{0, 48000, 1}}) {
        vrltest::LogCapture log;
        OXExternalAudioStream s(c.outRate, c.inRate, c.channels, scriptedFactory);
        EXPECT_FALSE(s.isValid());
        EXPECT_FALSE(s.append(block.data(), block.size()));
        EXPECT_TRUE(log.contains(", valid: 0"));
        // The script is shared by all the cases, so it must still be empty after each one.
        EXPECT_TRUE(script.snapshot().empty());  // nothing reached the converter
    }

    OXExternalAudioStream noImpl(48000, 48000, 1, nullptr);
    EXPECT_FALSE(noImpl.isValid());

    OXExternalAudioStream closed(48000, 48000, 1, scriptedFactory);
    EXPECT_TRUE(closed.isValid());
    closed.close();
    EXPECT_FALSE(closed.isValid());
    EXPECT_FALSE(closed.append(block.data(), block.size()));

    OXExternalAudioStream destroyed(48000, 48000, 1, scriptedFactory);
    // The stream is a local variable, so it is still used after this call and must answer as
    // invalid.
    destroyed.destroySelf();
    EXPECT_FALSE(destroyed.isValid());
    EXPECT_FALSE(destroyed.append(block.data(), block.size()));
}

TEST_F(ExternalStreamTest, ConverterFailureKeepsNothing) {
    // The first conversion succeeds and those from the second on fail.
    script.failFromCall = 2;
    OXExternalAudioStream s(48000, 48000, 1, scriptedFactory);
    const auto block = pcm(480, 1);
    EXPECT_TRUE(s.append(block.data(), block.size()));
    EXPECT_FALSE(s.append(block.data(), block.size()));
    // Still only the first block: a failed conversion adds nothing to the ring or to the input
    // count.
    EXPECT_EQ(s.bufferedBytesForTesting(), 960);
    EXPECT_EQ(s.inBytes(), 960);
    s.setVolume(0.5f);
    // The converter receives the volume as a percentage, 0.5 becoming 50.
    EXPECT_EQ(script.snapshot().back(), "volume 50");
}

// The application appends on its thread while the playout thread takes
// 10 ms pieces; every sample arrives once and in order.
TEST_F(ExternalStreamTest, AppendAndPlayoutThreadsShareTheRing) {
    OXExternalAudioStream s(48000, 48000, 1, scriptedFactory);
    constexpr int kBlocks = 400;
    constexpr int kBlockFrames = 480;
    std::atomic<bool> done{false};
    std::thread app([&] {
        int sent = 0;
        while (sent < kBlocks) {
            // The block is built from the number of accepted blocks, so after a refusal the same
            // samples are offered again and the sequence has no gap.
            const auto block = pcm(kBlockFrames, 1, sent * kBlockFrames);
            if (s.append(block.data(), block.size())) {
                ++sent;
            } else {
                std::this_thread::yield();
            }
        }
        done = true;
    });
    int expected = 0;
    std::vector<int16_t> out(kBlockFrames);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (expected < kBlocks * kBlockFrames && std::chrono::steady_clock::now() < deadline) {
        // A short read takes nothing from the ring, so it can simply be repeated without losing
        // samples.
        if (!s.getData(reinterpret_cast<char*>(out.data()), out.size() * 2)) {
            std::this_thread::yield();
            continue;
        }
        for (int16_t v : out) {
            // The cast wraps the running count just as pcm does: at 32768 both sides give -32768.
            // The run reaches 192000, so this happens several times.
            ASSERT_EQ(v, static_cast<int16_t>(expected));
            ++expected;
        }
    }
    app.join();
    EXPECT_EQ(expected, kBlocks * kBlockFrames);
    EXPECT_TRUE(done.load());
}

}  // namespace
