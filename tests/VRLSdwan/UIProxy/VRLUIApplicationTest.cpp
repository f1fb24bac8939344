/*
 * Asks a VRLUIApplication for its screen state and checks both the answers and when they arrive.
 * The calls return nothing here: each result comes through a callback run on the SharedQ queue, so
 * the tests carry it back to their own thread with a promise and wait on its future. The queues
 * must be started once before the first test, which the fixture's suite set-up does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "VRLSdwan/UIProxy/VRLUIApplication.h"
#include "VRLSdwan/Utils/VRLDispatch.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
    std::vector<VRLMemberUIStruct_t> shown;
    std::vector<long long> further;
};

class VRLUIApplicationTest : public testing::Test {
protected:
    static void SetUpTestSuite() { VRLDispatch::sharedInst().init(2); }

    // Turns the callback into a plain return value. The promise is captured by reference, so this
    // frame has to outlive the callback, which is why it waits here.
    Answer ask(const std::vector<long long>& ids) {
        std::promise<Answer> p;
        auto f = p.get_future();
        app.getDisplayedUserVideoInfo(ids, [&p](std::shared_ptr<std::vector<VRLMemberUIStruct_t>> shown,
                                                std::vector<long long> further) {
            p.set_value(Answer{*shown, further});
        });
        EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
        return f.get();
    }

    VRLUIApplication app;
};

TEST_F(VRLUIApplicationTest, DisplayedMembersFollowTheDefaultLayout) {
    std::vector<long long> ids;
    for (long long i = 0; i < 10; ++i) ids.push_back(1000 + i);

    EXPECT_TRUE(ask({}).shown.empty());
    EXPECT_TRUE(ask({}).further.empty());

    const Answer six = ask({ids.begin(), ids.begin() + 6});
    ASSERT_EQ(six.shown.size(), 6u);
    EXPECT_TRUE(six.further.empty());
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(six.shown[i].uid, ids[i]);
        // Slots lie side by side, 540 apart: x runs 0, 540, 1080, 1620, 2160, 2700.
        EXPECT_EQ(six.shown[i].x, 540 * i);
        EXPECT_EQ(six.shown[i].y, 0);
        EXPECT_EQ(six.shown[i].width, 320);
        EXPECT_EQ(six.shown[i].height, 240);
    }
    const Answer seven = ask({ids.begin(), ids.begin() + 7});
    EXPECT_EQ(seven.shown.size(), 6u);
    EXPECT_EQ(seven.further, std::vector<long long>{ids[6]});
    const Answer ten = ask(ids);
    EXPECT_EQ(ten.shown.size(), 6u);
    EXPECT_EQ(ten.shown.back().x, 2700);
    // Ten ids leave four beyond the six slots, yet only the first of them, 1006, is reported.
    EXPECT_EQ(ten.further, std::vector<long long>{ids[6]});
}

TEST_F(VRLUIApplicationTest, AnswersComeLaterOnTheSharedQueue) {
    // Hold SharedQ busy so an answer given inside the call would be seen.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // The task keeps its own copy of the gate, which a move-only std::future would not allow.
    VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, [gate] { gate.wait(); });

    std::atomic<int> answered{0};
    std::promise<std::pair<int, int>> size;
    std::promise<bool> background;
    app.getUISize([&](int w, int h) {
        ++answered;
        size.set_value({w, h});
    });
    app.isBackground([&](bool b) {
        ++answered;
        background.set_value(b);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answered.load(), 0);
    release.set_value();

    auto sf = size.get_future();
    auto bf = background.get_future();
    ASSERT_EQ(sf.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(bf.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sf.get(), std::make_pair(1080, 720));
    EXPECT_FALSE(bf.get());
}

}  // namespace
