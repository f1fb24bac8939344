// The call's audio as a live push source: the microphone's timing repair,
// what is mixed in for each source, and the engine's flows left at stop.

#include <gtest/gtest.h>

#include <cstring>

#include "OXKit/LiveBroadcast/LiveCallAudio.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "tests/OXKit/live/ScriptedAudioEngine.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int16_t kMic = 1000;
constexpr int16_t kMarker = 2000;
constexpr int16_t kPlayout = 100;
constexpr int16_t kSystem = 10;
constexpr long long kStart = 100000;

// The first sample of every mixed 10 ms chunk, in order.
class ChunkValues {
public:
    void add(const LivePcmChunk& chunk) {
        int16_t v = 0;
        if (chunk.pcm.size() >= sizeof v) memcpy(&v, chunk.pcm.data(), sizeof v);
        vrl::LockGuard lock(mutex_);
        values_.push_back(v);
    }
    std::vector<int16_t> values() {
        vrl::LockGuard lock(mutex_);
        return values_;
    }
    bool has(int16_t v) {
        vrl::LockGuard lock(mutex_);
        return std::find(values_.begin(), values_.end(), v) != values_.end();
    }

private:
    vrl::Mutex mutex_;
    std::vector<int16_t> values_ VRL_GUARDED_BY(mutex_);
};

TEST(LiveCallAudio, MicrophoneGapsArePaddedEarlyBuffersDroppedAndLongStallsResynchronised) {
    struct Case {
        const char* name;
        long long offsetMs;      // the second 10 ms buffer against the first
        size_t silenceChunks;    // 10 ms chunks of silence padded before it
        bool kept;
        long long expectedMs;    // where the microphone is expected next
    };
    const Case cases[] = {
        {"in time", 10, 0, true, kStart + 10},
        {"250 ms late: 240 ms of silence", 250, 24, true, kStart + 250},
        {"31 ms early: dropped", -31, 0, false, kStart},
        {"30 ms early: kept", -30, 0, true, kStart + 10},
        {"a stall beyond the silence bound: no padding, the clock restarts", 5000, 0, true, kStart + 5010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = std::make_shared<livetest::ScriptedAudioEngine>();
        ChunkValues out;
        LiveCallAudio audio(engine, [&](LivePcmChunk chunk) { out.add(chunk); });
        ASSERT_TRUE(audio.start(false));
        engine->mic(livetest::constantPcm(10, kMic), kStart);
        engine->mic(livetest::constantPcm(10, kMic), kStart + c.offsetMs);
        // Two markers where the microphone is expected: the mixer hands out
        // all but its last chunk, so the first marker shows the end.
        engine->mic(livetest::constantPcm(10, kMarker), c.expectedMs);
        engine->mic(livetest::constantPcm(10, kMarker), c.expectedMs + 10);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return out.has(kMarker); }));
        audio.stop();
        std::vector<int16_t> expected{kMic};
        expected.insert(expected.end(), c.silenceChunks, 0);
        if (c.kept) expected.push_back(kMic);
        expected.push_back(kMarker);
        EXPECT_EQ(out.values(), expected);
    }
}

TEST(LiveCallAudio, PlayoutIsMixedInUnlessTheSystemsOutputCarriesItAlready) {
    struct Case {
        const char* name;
        bool withSystemAudio;
        bool speakerMuted;
        int16_t mixed;
    };
    const Case cases[] = {
        {"call audio: microphone and playout", false, false, kMic + kPlayout},
        {"system output with the call, speaker on: playout is in the system's output", true, false, kMic + kSystem},
        {"system output with the call, speaker muted: playout added", true, true, kMic + kSystem + kPlayout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = std::make_shared<livetest::ScriptedAudioEngine>();
        engine->speakerMuted = c.speakerMuted;
        ChunkValues out;
        LiveCallAudio audio(engine, [&](LivePcmChunk chunk) { out.add(chunk); });
        ASSERT_TRUE(audio.start(c.withSystemAudio));
        EXPECT_EQ(engine->observers(), 2u);
        engine->speaker(livetest::constantPcm(10, kPlayout), kStart);
        const auto system = livetest::constantPcm(10, kSystem);
        audio.onSystemAudio(system.data(), static_cast<int>(system.size()));
        engine->mic(livetest::constantPcm(10, kMic), kStart);
        engine->mic(livetest::constantPcm(10, kMic), kStart + 10);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return !out.values().empty(); }));
        audio.stop();
        EXPECT_EQ(out.values().front(), c.mixed);
        // The engine's flows are left: nothing it plays reaches the push now.
        EXPECT_EQ(engine->observers(), 0u);
    }
}

TEST(LiveCallAudio, WithoutAnEngineThereIsNoCallAudio) {
    LiveCallAudio audio(nullptr, [](LivePcmChunk) {});
    EXPECT_FALSE(audio.start(false));
    EXPECT_FALSE(audio.running());
    audio.stop();
}

}  // namespace
