// The live push parts whose threads call out of them (the call audio into
// its sink, the push thread into its events) and go on using themselves
// afterwards: one ended while such a call outlasts the thread join wait must
// wait for it instead of being freed under its thread.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "OXKit/LiveBroadcast/LiveCallAudio.h"
#include "OXKit/LiveBroadcast/LivePushThread.h"
#include "tests/OXKit/live/LivePushTestKit.h"
#include "tests/OXKit/live/ScriptedAudioEngine.h"
#include "tests/support/HeldCallback.h"

namespace {

constexpr long long kMicStartMs = 100000;
constexpr int kMicChunkMs = 10;
constexpr int16_t kMicLevel = 1000;

// Push events whose first push state is held.
class HoldingEvents : public livetest::RecordingEvents {
public:
    void OnPushState(int code) override {
        held.holdOnce();
        RecordingEvents::OnPushState(code);
    }
    vrltest::HeldCallback held;
};

TEST(LiveThreadOwners, AnOwnerIsNotFreedWhileItsThreadIsOutInACallback) {
    // The call audio: its mixing thread holds in the sink.
    vrltest::HeldCallback sinkHeld;
    auto engine = std::make_shared<livetest::ScriptedAudioEngine>();
    auto audio = std::make_unique<LiveCallAudio>(engine, [&sinkHeld](LivePcmChunk) { sinkHeld.holdOnce(); });
    ASSERT_TRUE(audio->start(false));
    // The mixer hands out all but its last chunk: two make one.
    engine->mic(livetest::constantPcm(kMicChunkMs, kMicLevel), kMicStartMs);
    engine->mic(livetest::constantPcm(kMicChunkMs, kMicLevel), kMicStartMs + kMicChunkMs);

    // The push thread: with no address its first connection fails at once,
    // and the report of that holds.
    MuxerImpl writer;
    HoldingEvents events;
    auto push = std::make_unique<LivePushThread>(writer, events);
    push->start(false);

    struct Row {
        const char* owner;
        vrltest::HeldCallback& held;
        std::function<void()> end;
    };
    const std::vector<Row> rows{
        {"live call audio", sinkHeld, [&audio] { audio.reset(); }},
        {"push thread", events.held, [&push] { push.reset(); }},
    };
    // Side by side: each has to outlast the join wait.
    std::vector<std::unique_ptr<vrltest::EndWhileHeld>> ends;
    for (const auto& r : rows) ends.push_back(std::make_unique<vrltest::EndWhileHeld>(r.held, r.end));
    vrltest::EndWhileHeld::outlastJoinWait();
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_FALSE(ends[i]->ended()) << rows[i].owner << " went while its thread was in a callback";
    }
    for (auto& e : ends) e->finish();
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(push, nullptr);
}

}  // namespace
