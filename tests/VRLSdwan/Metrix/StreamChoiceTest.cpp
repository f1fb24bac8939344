/*
 * Checks how a member's video stream is picked from bandwidth and drawn size, and how one report
 * cycle turns that choice into queue modes, a stream request and a pending layout item. The rule
 * tests hand layouts and bandwidth figures straight to VRLMetrix. The cycle tests run
 * UILayoutReportTask against FakeSession, which supplies the task's input and keeps the modes,
 * unseen members and request bytes it gets back. The fakes answer at once, so results can be read
 * as soon as getUILayoutAndReport() returns, and time moves only where a test advances the manual
 * clock.
 */
#include <gtest/gtest.h>

#include <map>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "VRLSdwan/Metrix/UILayoutReportTask.h"
#include "tests/support/LogCapture.h"

using namespace metrixtest;

namespace {

// The screen area is fixed at 1280 x 720 = 921,600. Against it, a 1280 x 700 member covers about
// 97 % and a 64 x 36 one a quarter of a percent, which is how the tests make a view big or tiny.
std::shared_ptr<VRLMetrixDataUILayout> layoutOf(std::vector<VRLMemberUIExStruct_t> members, bool foreground = true) {
    auto l = VRLMetrixDataUILayout::init();
    l->screenWidth = 1280;
    l->screenHeight = 720;
    if (foreground) l->setFlag(VRLMetrixDataUILayout::kForeground);
    l->members = std::move(members);
    return l;
}

class StreamRuleTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    std::shared_ptr<VRLMetrix> m = makeMetrix(1);
};

TEST_F(StreamRuleTest, BandwidthAndViewSizeChooseTheStream) {
    // one displayed member whose area is the whole total area
    auto l = layoutOf({{2, 0, 0, 640, 360, 0}});
    // b goes in as the downlink figure and comes back as member 2's share, so it has to be set
    // again before the next call.
    int b = 1000;
    std::shared_ptr<OXMemberUIOfMeInfo> info;
    EXPECT_EQ(m->selectStreamByBandwidthAndVideoSize(*l, 1, b, info, 2, 3), 0);
    EXPECT_EQ(b, 902);  // avail 982, share 902
    ASSERT_TRUE(info);

    m->putHitchhikeData(shared_const_buffer::EMPTY(), 2);
    m->getMemberMetrixOf(2)->uiBigViewLevel = 3;
    b = 1000;
    // A filled info can force the choice through its streamType, so this call starts from null
    // like the first.
    info.reset();
    EXPECT_EQ(m->selectStreamByBandwidthAndVideoSize(*l, 1, b, info, 2, 3), 0);  // 902 >= 840

    // Each bandwidth is written as the share that should remain plus what is taken off first: 98
    // with three participants, as in 1000 - 98 = 902 above, and 92 with two. Shares of 30, 50 and
    // 70 thus give three different choices, while the same 30 with two participants gives 0.
    const struct {
        int bandwidth, participants, choice;
    } cases[] = {{30 + 98, 3, 2}, {50 + 98, 3, 4}, {70 + 98, 3, 1}, {30 + 92, 2, 0}};
    m->getMemberMetrixOf(2)->uiBigViewLevel = 1;
    for (const auto& c : cases) {
        int bw = c.bandwidth;
        std::shared_ptr<OXMemberUIOfMeInfo> i;
        EXPECT_EQ(m->selectStreamByBandwidthAndVideoSize(*l, 1, bw, i, 2, c.participants), c.choice) << c.bandwidth;
    }
}

TEST_F(StreamRuleTest, ForcedTypesAndBumps) {
    auto l = layoutOf({{2, 0, 0, 640, 360, 0}});
    // An info that already carries a streamType decides the result by itself: 3 gives 2 and 2
    // gives 1, whatever the bandwidth. b keeps its 5000 because no share is written back on this
    // path.
    auto info = std::make_shared<OXMemberUIOfMeInfo>();
    int b = 5000;
    info->streamType = 3;
    EXPECT_EQ(m->selectStreamByBandwidthAndVideoSize(*l, 1, b, info, 2, 3), 2);
    info->streamType = 2;
    EXPECT_EQ(m->selectStreamByBandwidthAndVideoSize(*l, 1, b, info, 2, 3), 1);
    EXPECT_EQ(b, 5000);

    // two other members drawn, a small share: bumped to 100
    auto two = layoutOf({{2, 0, 0, 64, 36, 0}, {3, 0, 0, 1280, 700, 0}});
    // By area member 2 would get 2304 / 898,304 of the downlink, less than 2 of the 600, so the
    // 100 below can only come from the minimum.
    int bw = 600;
    std::shared_ptr<OXMemberUIOfMeInfo> i2;
    m->selectStreamByBandwidthAndVideoSize(*two, 7, bw, i2, 2, 3);
    EXPECT_EQ(bw, 100);
    // many members, a large downlink, a tiny share: 64
    std::vector<VRLMemberUIExStruct_t> many = {{2, 0, 0, 64, 36, 0}};
    // Five large members push member 2's part down to about 0.05 %, roughly 1 of 2000. Here the
    // minimum is 64 rather than 100.
    for (int k = 0; k < 5; ++k) many.push_back({10 + k, 0, 0, 1280, 700, 0});
    auto l3 = layoutOf(many);
    int bw3 = 2000;
    std::shared_ptr<OXMemberUIOfMeInfo> i3;
    m->selectStreamByBandwidthAndVideoSize(*l3, 7, bw3, i3, 2, 3);
    EXPECT_EQ(bw3, 64);
}

TEST_F(StreamRuleTest, BigViewLevels) {
    // 10 records; members 3.. show member 2 big
    auto make = [&](int bigViewers) {
        // A fresh metrix for each run keeps the layouts of one case out of the next.
        auto mm = makeMetrix(1);
        for (int v = 3; v < 12; ++v) {
            mm->putHitchhikeData(shared_const_buffer::EMPTY(), v);
            // Of the nine viewers 3 to 11, the first bigViewers show member 2 at about 97 % of the
            // screen and the rest at about 1 %.
            const bool big = v - 3 < bigViewers;
            mm->getMemberMetrixOf(v)->reportDataUILayout(layoutOf({{2, 0, 0, static_cast<int16_t>(big ? 1280 : 100), static_cast<int16_t>(big ? 700 : 100), 0}}));
        }
        mm->putHitchhikeData(shared_const_buffer::EMPTY(), 2);
        // Runs after all layouts are in and member 2 is known, since the level is worked out from
        // what the other members reported.
        mm->refreshUiAsBigViewFactor();
        return mm->getMemberMetrixOf(2)->uiBigViewLevel.load();
    };
    EXPECT_EQ(make(3), 3);
    EXPECT_EQ(make(2), 2);
    EXPECT_EQ(make(1), 1);
    // nobody's layout shows the own member: share 0, not a NaN
    m->refreshUiAsBigViewFactor();
    EXPECT_EQ(m->getMemberMetrixOf(1)->uiBigViewShare.load(), 0.0f);
}

TEST_F(StreamRuleTest, NormalParticipantBandwidth) {
    // The flag is handed out by reference because it lives in the metrix, which is gone when run()
    // returns. It is read after minBandwidthOfNormalParticipant(), whose outcome it belongs to.
    auto run = [](int own, std::vector<int> others, bool& flag) {
        auto mm = makeMetrix(1);
        auto ownDown = VRLMetrixDataDown::init();
        ownDown->bandwidth = own;
        mm->getMemberMetrixOf(1)->reportDataDown(ownDown);
        long long uid = 2;
        for (int v : others) {
            mm->putHitchhikeData(shared_const_buffer::EMPTY(), uid);
            auto d = VRLMetrixDataDown::init();
            d->bandwidth = v;
            mm->getMemberMetrixOf(uid++)->reportDataDown(d);
        }
        mm->putHitchhikeData(shared_const_buffer::EMPTY(), 8041);  // a service member does not count
        const int r = mm->minBandwidthOfNormalParticipant();
        flag = mm->lowDownlinkFlag.load();
        return r;
    };
    bool flag = false;
    // The 100 is passed over in this case and the next, so the result is not the plain minimum. In
    // the next case the own 300 is not returned either, although it is below 500: the figure comes
    // from the other members.
    EXPECT_EQ(run(500, {100, 300}, flag), 300);
    EXPECT_EQ(run(300, {100, 500}, flag), 500);
    // Here the own downlink is the low one, with both others well above it, and that raises the
    // flag.
    run(100, {300, 500}, flag);
    EXPECT_TRUE(flag);
}

// ---- the report cycle -------------------------------------------------------

class FakeUIApp : public VRLUIApplication {
public:
    // Both completions run inside the call, so a report cycle needs no waiting.
    void getUISize(SizeCompletion c) override { c(width, height); }
    void getDisplayedUserVideoInfo(std::vector<long long> ids, VideoInfoCompletion c) override {
        asked = ids;
        // The records are returned whatever ids were asked for. An asked member without a record
        // therefore counts as not displayed.
        c(std::make_shared<std::vector<VRLMemberUIStruct_t>>(records), kept);
    }
    int width = 1280, height = 720;
    std::vector<VRLMemberUIStruct_t> records;
    std::vector<long long> kept;
    std::vector<long long> asked;
};

class FakeSession : public UILayoutSessionPort {
public:
    long long ownUid() const override { return 1; }
    long long sessionId() const override { return 77; }
    bool cameraOn() const override { return camera; }
    bool appForeground() const override { return foreground; }
    bool callInterrupted() const override { return false; }
    bool micMuted() const override { return false; }
    bool gpuOverloaded() const override { return false; }
    std::shared_ptr<OXVideoDecoderCapacity> decoderCapacity() const override { return nullptr; }
    // Null until a test sets map; the background case runs with it null.
    std::shared_ptr<const std::unordered_map<long long, int>> activeParticipants() const override { return map; }
    std::shared_ptr<VRLUIApplication> uiApplication() const override { return app; }
    std::shared_ptr<VRLMetrix> metrix() const override { return m; }
    // Copies the ids, as only a pointer and a count are passed, and replaces those of an earlier
    // cycle.
    void notifyNotSeenInUI(const long long* uids, size_t n) override { notSeen.assign(uids, uids + n); }
    void notifySelfDisplayed(bool d) override { selfDisplayed = d; }
    std::vector<long long> receiveQueueUids() const override {
        std::vector<long long> v;
        for (const auto& kv : queues) v.push_back(kv.first);
        return v;
    }
    // nullopt means there is no queue for uid, which differs from a queue whose mode is 0.
    std::optional<int> receiveQueueMode(long long uid) override {
        auto it = queues.find(uid);
        if (it == queues.end()) return std::nullopt;
        return it->second;
    }
    void setReceiveQueueMode(long long uid, int mode) override { queues[uid] = mode; }
    bool streamMismatch() const override { return mismatch; }
    void clearStreamMismatch() override { mismatch = false; }
    // Kept as hex text so that a test can compare whole payloads, and the number of entries shows
    // how many requests went out.
    void sendStreamRequest(const shared_const_buffer& payload) override { requests.push_back(hex(payload)); }

    bool camera = true, foreground = true, mismatch = false, selfDisplayed = false;
    std::shared_ptr<std::unordered_map<long long, int>> map;
    std::shared_ptr<FakeUIApp> app = std::make_shared<FakeUIApp>();
    std::shared_ptr<VRLMetrix> m = makeMetrix(1);
    std::map<long long, int> queues;
    std::vector<long long> notSeen;
    std::vector<std::string> requests;
};

std::string uid8(long long v) {
    // 16 hex digits and the terminating zero: one uid as 8 big-endian bytes, zero-padded as it
    // appears in the payload.
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

TEST(StreamRequest, PayloadBytes) {
    auto s = std::make_shared<FakeSession>();
    auto task = std::make_shared<UILayoutReportTask>(s);
    boost::asio::streambuf out;
    std::vector<long long> mainList = {0xA, 0xB}, thumbList = {0xC};
    task->appendVideo(out, mainList, thumbList, false);
    task->appendAudio(out, 0);
    // Each section is a two-byte length, a kind byte and then the uids. Two main uids give length
    // 0x0010 and kind 01, one thumbnail uid 0x0008 and kind 02, and the empty audio section 0x0000
    // and kind 03: 19 + 11 + 3 = 33 bytes.
    EXPECT_EQ(hex(shared_const_buffer(out)), "001001" + uid8(0xA) + uid8(0xB) + "000802" + uid8(0xC) + "000003");
    EXPECT_EQ(out.size(), 33u);
    boost::asio::streambuf empty;
    std::vector<long long> none;
    // Empty lists still write their three-byte headers, so a request has all three sections even
    // when it asks for nothing.
    task->appendVideo(empty, none, none, false);
    task->appendAudio(empty, 0);
    EXPECT_EQ(hex(shared_const_buffer(empty)), "000001000002000003");
}

TEST(ReportCycle, ChoosesStreamsReportsAndBacksOff) {
    vrl::ScopedManualClock clock;
    auto s = std::make_shared<FakeSession>();
    s->map = std::make_shared<std::unordered_map<long long, int>>(std::unordered_map<long long, int>{{1, 0}, {2, 1}, {3, 2}});
    // Member 3 starts with mode 10, so the 0 checked later is a real change made by the cycle.
    s->queues = {{2, 0}, {3, 10}};
    s->app->records = {{2, 0, 0, 640, 360}};
    auto task = std::make_shared<UILayoutReportTask>(s);
    task->getUILayoutAndReport();
    // n = 3 and no downlink figure: bandwidth -1 gives a stop for member 2;
    // member 3 is asked but not shown: stopped and reported as not seen.
    EXPECT_EQ(s->notSeen, std::vector<long long>({3}));
    EXPECT_EQ(s->queues[3], 0);
    // The own uid 1 is not among the displayed records.
    EXPECT_FALSE(s->selfDisplayed);
    ASSERT_EQ(s->requests.size(), 1u);
    ASSERT_EQ(s->m->pendingItemsSnapshotForTesting().size(), 1u);

    // Unchanged layout every 250 ms: reported again after >500, >1000, >2000, >4000, then every >8000 ms.
    std::vector<int64_t> reportTimes;
    int64_t t = 0;
    // 120 steps of 250 ms cover 30 s. The fifth report is due at 750 + 1250 + 2250 + 4250 + 8250 =
    // 16,750 ms, so it falls well inside.
    for (int i = 0; i < 120; ++i) {
        vrl::KitClock::advanceMsForTesting(250);
        t += 250;
        // Drains the pending items before the cycle, so anything found afterwards was reported in
        // this very step.
        s->m->getHitchhikeDataOfLength(1000);
        task->getUILayoutAndReport();
        const size_t now = s->m->pendingItemsSnapshotForTesting().size();
        if (now > 0) reportTimes.push_back(t);
    }
    ASSERT_GE(reportTimes.size(), 5u);
    // The limits must be exceeded, not just reached, and time moves in steps of 250: a limit of
    // 500 is first passed at 750, one of 1000 after 1250, and so on.
    EXPECT_EQ(reportTimes[0], 750);
    EXPECT_EQ(reportTimes[1] - reportTimes[0], 1250);
    EXPECT_EQ(reportTimes[2] - reportTimes[1], 2250);
    EXPECT_EQ(reportTimes[3] - reportTimes[2], 4250);
    EXPECT_EQ(reportTimes[4] - reportTimes[3], 8250);
}

TEST(ReportCycle, TwoParticipantsGetTheMainStreamAndBackgroundSendsEmptyLists) {
    vrl::ScopedManualClock clock;
    auto s = std::make_shared<FakeSession>();
    s->map = std::make_shared<std::unordered_map<long long, int>>(std::unordered_map<long long, int>{{1, 0}, {2, 1}});
    s->queues = {{2, 0}};
    // A tiny view and again no downlink figure. With three participants that stopped the stream;
    // with two, member 2 is still put on the main list and its queue goes to mode 10.
    s->app->records = {{2, 0, 0, 64, 36}};
    auto task = std::make_shared<UILayoutReportTask>(s);
    task->getUILayoutAndReport();
    EXPECT_EQ(s->queues[2], 10);
    ASSERT_EQ(s->requests.size(), 1u);
    EXPECT_EQ(s->requests[0], "000801" + uid8(2) + "000002000003");

    auto bg = std::make_shared<FakeSession>();
    bg->foreground = false;
    bg->queues = {{2, 10}};
    auto task2 = std::make_shared<UILayoutReportTask>(bg);
    task2->getUILayoutAndReport();
    // In the background only the request is emptied; the mode of the local queue is left as it
    // was.
    EXPECT_EQ(bg->queues[2], 10);
    ASSERT_EQ(bg->requests.size(), 1u);
    EXPECT_EQ(bg->requests[0], "000001000002000003");
}

}  // namespace
