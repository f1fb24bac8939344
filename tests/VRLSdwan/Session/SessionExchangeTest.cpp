// Two sessions back to back over a seeded lossy link: the whole exchange of a
// call, every stream checked byte by byte.
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Session/FakeSessionLink.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"

using namespace sessiontest;

namespace {
constexpr long long kSid = 4242;

// True when nothing is missing from the first delivered frame to the end. With counted 100 and a
// first frame of 4, 96 delivered frames give 96 + 4 = 100. A negative firstSeq means there is no
// first frame yet, so the stream is not whole.
bool videoWhole(RecordingEngines& e, int stream, int counted) {
    const StreamReport r = reportOf(e, stream, counted);
    return r.firstSeq >= 0 && r.delivered + static_cast<size_t>(r.firstSeq) == static_cast<size_t>(counted);
}

struct Call {
    explicit Call(double loss, unsigned seed) : link(loss, seed), a(1, kSid, link.socket(0)), b(2, kSid, link.socket(1)) {
        // Set before init(), so not even the first messages of a session are kept.
        link.socket(0)->keepSent = false;
        link.socket(1)->keepSent = false;
        a.session->init();
        b.session->init();
    }
    // A takes B's main stream (B's first video packet is main), B takes A's thumbnails.
    void run(const ExchangePlan& base) {
        ExchangePlan fromA = base, fromB = base;
        fromA.mainFirst = false;
        fromB.mainFirst = true;
        // Each sender watches the stream on the receiving side: A's plan asks about B's
        // thumbnails, B's plan about A's main stream. The count is captured by value; capturing
        // this is fine because both threads are joined before run() returns.
        fromA.stillNeeded = [this, n = base.video] { return !videoWhole(*b.engines, kThumb, n); };
        fromB.stillNeeded = [this, n = base.video] { return !videoWhole(*a.engines, kMain, n); };
        // Two threads make the directions overlap as in a real call. They use fromA and fromB by
        // reference, so both joins must come before the end of this function.
        std::thread ta([&] { sendPlan(a, 2, fromA); });
        std::thread tb([&] { sendPlan(b, 1, fromB); });
        ta.join();
        tb.join();
    }
    // Declared before the members because their constructors take its sockets; destruction runs in
    // reverse, so both members are gone before the link is.
    FakeSessionLink link;
    Member a, b;
};

// With fromFirstKey the frames before the first delivered one are not expected: counted 100 and
// firstSeq 4 demand exactly 96. Without it the full count is due, wherever the stream began. If
// nothing arrived, the negative firstSeq is raised to 0 and the full count is demanded, so an
// empty stream fails.
void expectWhole(RecordingEngines& e, int stream, int counted, bool fromFirstKey) {
    const StreamReport r = reportOf(e, stream, counted);
    EXPECT_EQ(r.corrupted, 0u) << stream;
    EXPECT_EQ(r.duplicates, 0u) << stream;
    EXPECT_TRUE(r.inOrder) << stream;
    const size_t expected = static_cast<size_t>(counted - (fromFirstKey ? std::max(r.firstSeq, 0) : 0));
    EXPECT_EQ(r.delivered, expected) << "stream " << stream << " first " << r.firstSeq;
}
}  // namespace

TEST(SessionExchange, WithoutLossEveryFrameArrivesExactly) {
    Call call(0.0, 1);
    const ExchangePlan plan;
    call.run(plan);
    // Video may be one frame short here, since the receiver can start at sequence 1 instead of 0.
    // This only ends the wait; expectWhole() below then checks the exact number against the first
    // frame.
    auto done = [&](RecordingEngines& e, int video) {
        return reportOf(e, kAudio, plan.audio).delivered == static_cast<size_t>(plan.audio) &&
               reportOf(e, video, plan.video).delivered >= static_cast<size_t>(plan.video) - 1 &&
               reportOf(e, kBroadcast, plan.data).delivered == static_cast<size_t>(plan.data) &&
               reportOf(e, kUnicast, plan.data).delivered == static_cast<size_t>(plan.data);
    };
    ASSERT_TRUE(waitFor([&] { return done(*call.a.engines, kMain) && done(*call.b.engines, kThumb); },
                        std::chrono::seconds(20)));
    for (auto* m : {&call.a, &call.b}) {
        const int video = m == &call.a ? kMain : kThumb;
        const int other = m == &call.a ? kThumb : kMain;
        const StreamReport audio = reportOf(*m->engines, kAudio, plan.audio);
        EXPECT_EQ(audio.delivered, static_cast<size_t>(plan.audio));
        EXPECT_EQ(audio.duplicates, 0u);
        expectWhole(*m->engines, video, plan.video, true);
        EXPECT_TRUE(m->engines->of(other).empty()) << "only the chosen stream";
        expectWhole(*m->engines, kBroadcast, plan.data, false);
        expectWhole(*m->engines, kUnicast, plan.data, false);
    }
}

TEST(SessionExchange, TenPercentLossIsRepaired) {
    Call call(0.10, 20261213);
    const ExchangePlan plan;
    call.run(plan);
    // Waits only for the streams that must end up complete, video and broadcast data. Audio and
    // unicast data may keep gaps under loss, so waiting for their full counts could use up the
    // whole timeout.
    auto settled = [&](RecordingEngines& e, int video) {
        return reportOf(e, video, plan.video).delivered + static_cast<size_t>(std::max(reportOf(e, video, plan.video).firstSeq, 0)) ==
                   static_cast<size_t>(plan.video) &&
               reportOf(e, kBroadcast, plan.data).delivered == static_cast<size_t>(plan.data);
    };
    // The result is not asserted: after a timeout the checks below still run and show which stream
    // fell short.
    waitFor([&] { return settled(*call.a.engines, kMain) && settled(*call.b.engines, kThumb); },
            std::chrono::seconds(20));
    // Proves that the link really lost messages; without it the test could pass with nothing to
    // repair.
    EXPECT_GT(call.link.dropped.load(), 100);
    for (auto* m : {&call.a, &call.b}) {
        const int video = m == &call.a ? kMain : kThumb;
        const StreamReport audio = reportOf(*m->engines, kAudio, plan.audio);
        // One percent may stay missing, rounded down by the integer division: 250 frames would
        // require 247.
        EXPECT_GE(audio.delivered, static_cast<size_t>(plan.audio * 99 / 100));
        EXPECT_EQ(audio.duplicates, 0u);
        EXPECT_EQ(audio.corrupted, 0u);
        expectWhole(*m->engines, video, plan.video, true);
        expectWhole(*m->engines, kBroadcast, plan.data, false);
        // Unicast data may skip messages, so its count is only printed; what does arrive must be
        // intact, in order and delivered once.
        const StreamReport uni = reportOf(*m->engines, kUnicast, plan.data);
        EXPECT_EQ(uni.corrupted, 0u);
        EXPECT_EQ(uni.duplicates, 0u);
        EXPECT_TRUE(uni.inOrder);
        std::printf("member %lld: audio %zu/%d, video %zu from %d, broadcast %zu, unicast %zu (skips %zu)\n", m->uid,
                    audio.delivered, plan.audio, reportOf(*m->engines, video, plan.video).delivered,
                    reportOf(*m->engines, video, plan.video).firstSeq, reportOf(*m->engines, kBroadcast, plan.data).delivered,
                    uni.delivered, static_cast<size_t>(plan.data) - uni.delivered);
    }
}
