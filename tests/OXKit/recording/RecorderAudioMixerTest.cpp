// The recorder's three-ring mixer: the pacing ring, partial rings, refusals,
// the sum through the base mixer, and sources writing while the mixing thread
// pops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "OXKit/ScreenRecorder/recorder/RecorderAudioMixer.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr int kChunk = 960;

shared_const_buffer pcm(int bytes, int16_t value) {
    std::vector<int16_t> samples(static_cast<size_t>(bytes / 2), value);
    return shared_const_buffer(samples.data(), static_cast<size_t>(bytes));
}

size_t total(const std::list<shared_const_buffer>& chunks) {
    size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
}

class PoppedChunks : public VRLAudioMixerDelegate {
public:
    std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int) override {
        return std::vector<shared_const_buffer>(chunks.begin(), chunks.end());
    }
    std::list<shared_const_buffer> chunks;
};

}  // namespace

TEST(RecorderAudioMixer, SecondRingSetsThePace) {
    struct Case {
        int in, out, third;
        bool pops;
        size_t popped;
        int inLeft, outLeft, thirdLeft;
    } cases[] = {
        {kChunk * 2, kChunk, 0, false, 0, kChunk * 2, kChunk, 0},           // exactly one chunk: not yet
        {kChunk * 2, kChunk + 2, 0, true, 2 * kChunk, kChunk, 2, 0},        // one chunk of each that has one
        {500, kChunk * 3, kChunk, true, 2 * kChunk, 500, kChunk * 2, 0},    // a short first ring keeps its bytes
        {0, 0, kChunk * 4, false, 0, 0, 0, kChunk * 4},                    // no microphone: nothing is mixed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.out) + "/" + std::to_string(c.third));
        RecorderAudioMixer mixer(kChunk);
        if (c.in) mixer.addIn(pcm(c.in, 1));
        if (c.out) mixer.addOut(pcm(c.out, 2));
        if (c.third) mixer.addThird(pcm(c.third, 3));
        std::list<shared_const_buffer> chunks{pcm(2, 9)};
        EXPECT_EQ(mixer.Pop(chunks), c.pops);
        EXPECT_EQ(total(chunks), c.popped);
        // What is left comes out as whole chunks once the pace allows.
        mixer.addOut(pcm(kChunk * 8, 2));
        size_t inSeen = 0, thirdSeen = 0;
        while (mixer.Pop(chunks)) {
            for (const auto& ch : chunks) {
                int16_t v = 0;
                memcpy(&v, ch.data(), 2);
                if (v == 1) inSeen += ch.size();
                if (v == 3) thirdSeen += ch.size();
            }
        }
        EXPECT_EQ(inSeen, static_cast<size_t>(c.inLeft / kChunk * kChunk));
        EXPECT_EQ(thirdSeen, static_cast<size_t>(c.thirdLeft / kChunk * kChunk));
        (void)c.outLeft;
    }
}

TEST(RecorderAudioMixer, TooLargeBufferIsRefusedWhole) {
    RecorderAudioMixer mixer(kChunk);
    mixer.addOut(pcm(kChunk * 2, 5));
    vrltest::LogCapture log;
    mixer.addOut(pcm(RecorderAudioMixer::kRingBytes, 6));
    EXPECT_TRUE(log.contains("add ringbuffer error"));
    std::list<shared_const_buffer> chunks;
    ASSERT_TRUE(mixer.Pop(chunks));
    ASSERT_EQ(chunks.size(), 1u);
    int16_t v = 0;
    memcpy(&v, chunks.front().data(), 2);
    EXPECT_EQ(v, 5);
    mixer.clear();
    EXPECT_FALSE(mixer.Pop(chunks));
}

TEST(RecorderAudioMixer, BaseMixerSumsThePoppedChunksClamped) {
    RecorderAudioMixer mixer(kChunk);
    auto delegate = std::make_shared<PoppedChunks>();
    mixer.setDelegate(delegate);
    mixer.addIn(pcm(kChunk, 32000));
    mixer.addOut(pcm(kChunk * 2, 1000));
    mixer.addThird(pcm(kChunk, -7));
    ASSERT_TRUE(mixer.Pop(delegate->chunks));
    std::vector<int16_t> out(kChunk / 2);
    mixer.requestData(reinterpret_cast<char*>(out.data()), kChunk);
    EXPECT_EQ(out.front(), 32767);
    EXPECT_EQ(out.back(), 32767);
    mixer.setDelegate(nullptr);
}

TEST(RecorderAudioMixer, SourcesWriteWhileTheMixingThreadPops) {
    RecorderAudioMixer mixer(kChunk);
    constexpr int kBuffers = 2000;
    std::atomic<bool> done{false};
    std::atomic<size_t> popped{0};
    std::thread reader([&] {
        std::list<shared_const_buffer> chunks;
        // Every successful pop is counted: a pop refills `chunks` from
        // empty, so none may be taken only to test for more.
        while (!done.load()) {
            if (mixer.Pop(chunks)) popped += total(chunks);
        }
        while (mixer.Pop(chunks)) popped += total(chunks);
    });
    std::thread mic([&] {
        for (int i = 0; i < kBuffers; ++i) mixer.addOut(pcm(kChunk, 1));
    });
    std::thread call([&] {
        for (int i = 0; i < kBuffers; ++i) mixer.addIn(pcm(kChunk, 2));
    });
    mic.join();
    call.join();
    done = true;
    reader.join();
    // Every second-ring chunk but the last went out, each with at most one
    // chunk of the first ring.
    EXPECT_GE(popped.load(), static_cast<size_t>((kBuffers - 1) * kChunk));
    EXPECT_LE(popped.load(), static_cast<size_t>(2 * kBuffers * kChunk));
}
