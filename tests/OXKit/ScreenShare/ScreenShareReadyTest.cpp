// How the screen-share participant gets ready, on the kit's settable clock:
// the login by uid tried again with a doubling pause while the service
// gives no code, and the signalling wait giving up after 30 s.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ShareClient/ScreenShareReadyWait.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using vrl::KitClock;
using vrl::test::waitUntil;
namespace ready = ScreenShareReadyWait;

// Lets the main queue run whatever is due by the current test time: an
// empty task scheduled now has run once this returns, and a short real
// pause lets timers due earlier finish their own slice.
void settleMainQueue() {
    std::promise<void> ran;
    VRLDispatch::sharedInst().scheduleOnMainQueue([&ran] { ran.set_value(); }, 0);
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Login attempts as the test service would see them: each is answered with
// the next scripted code, and its time on the kit's clock is kept.
class ScriptedLogin {
public:
    explicit ScriptedLogin(std::vector<int> codes) : codes_(std::move(codes)) {}
    ready::LoginAttempt attempt() {
        // An attempt counts once its answer has been handled (the next
        // retry, if any, is scheduled), so the test moves time only after it.
        return [this](std::function<void(int)> done) {
            const int64_t at = KitClock::steadyMs();
            int code = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                code = times_.size() < codes_.size() ? codes_[times_.size()] : 0;
            }
            done(code);
            std::lock_guard<std::mutex> lock(mutex_);
            times_.push_back(at);
        };
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }
    int64_t time(size_t i) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> codes_;
    std::vector<int64_t> times_;
};

}  // namespace

// A -1 answer is tried again after 500 ms, then 1, 2 and 4 s, staying at 4 s;
// never earlier. Another code, or nobody waiting any more, ends it.
TEST(ScreenShareReady, LoginWithoutCodeIsTriedAgainAfterADoublingPause) {
    VRLDispatch::sharedInst().init(2);
    vrl::ScopedManualClock clock;
    const struct {
        const char* name;
        std::vector<int> codes;   // answers in order
        int stopWantingAfter;     // attempts after which ready no longer waits; 0: never
        std::vector<int> pauses;  // expected pauses before each further attempt
    } cases[] = {
        {"no code until the sixth answer", {-1, -1, -1, -1, -1, 0}, 0, {500, 1000, 2000, 4000, 4000}},
        {"a refusal ends it", {-1, 401}, 0, {500}},
        {"success at once", {0}, 0, {}},
        {"ready gave up", {-1, -1, -1}, 2, {500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLogin login(c.codes);
        std::atomic<bool> wanted{true};
        const int64_t start = KitClock::steadyMs();
        ready::RunLogin(login.attempt(), [&wanted] { return wanted.load(); });
        ASSERT_EQ(login.count(), 1u) << "the first attempt runs at once";
        int64_t expected = start;
        for (size_t i = 0; i < c.pauses.size(); ++i) {
            KitClock::advanceMsForTesting(c.pauses[i] - 1);
            settleMainQueue();
            EXPECT_EQ(login.count(), i + 1) << "attempt " << i + 2 << " came before its pause";
            KitClock::advanceMsForTesting(1);
            ASSERT_TRUE(waitUntil([&] { return login.count() == i + 2; }));
            expected += c.pauses[i];
            EXPECT_EQ(login.time(i + 1), expected);
        }
        const size_t made = login.count();
        if (c.stopWantingAfter > 0) {
            EXPECT_EQ(made, static_cast<size_t>(c.stopWantingAfter));
            wanted = false;
        }
        // Long after the cap: nothing more.
        KitClock::advanceMsForTesting(ready::kLoginRetryMaxMs * 3);
        settleMainQueue();
        EXPECT_EQ(login.count(), made);
        wanted = false;
    }
}

// Both phases together get 30 s on the kit's clock; the wait polls every
// 100 ms of real time, so advanced test time ends it at the next poll.
TEST(ScreenShareReady, SignallingWaitGivesUpAfterThirtySeconds) {
    vrl::ScopedManualClock clock;
    const struct {
        const char* name;
        int initedAtMs;     // -1: never
        int connectedAtMs;  // -1: never
        bool ready;
        const char* line;
    } cases[] = {
        {"signalling never set up", -1, -1, false, "ready fail, wait_time: 30000"},
        {"set up, never connected", 10000, -1, false, "ready signal connect fail, wait_time: 30000"},
        {"connected in time", 10000, 29999, true, "ready success, wait_time: 29999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrltest::LogCapture logs;
        std::atomic<bool> inited{false}, connected{false};
        std::atomic<int> polls{0};
        auto result = std::async(std::launch::async, [&] {
            return ready::WaitForSignalling(
                [&] {
                    ++polls;
                    return inited.load();
                },
                [&] {
                    ++polls;
                    return connected.load();
                });
        });
        // The wait has read its start once it first asks.
        ASSERT_TRUE(waitUntil([&] { return polls.load() >= 1; }));
        // Moves test time to `atMs` after the start and lets the wait poll
        // at least once at that time.
        int64_t now = 0;
        const auto advanceTo = [&](int64_t atMs) {
            KitClock::advanceMsForTesting(atMs - now);
            now = atMs;
            const int seen = polls.load();
            ASSERT_TRUE(waitUntil([&] {
                return polls.load() >= seen + 2 || result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }));
        };
        if (c.initedAtMs >= 0) {
            advanceTo(c.initedAtMs);
            inited = true;
        }
        if (c.connectedAtMs >= 0) {
            advanceTo(c.connectedAtMs);
            connected = true;
        } else {
            advanceTo(ready::kLimitMs - 1);
            EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
                << "gave up before 30 s";
            advanceTo(ready::kLimitMs);
        }
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), c.ready);
        EXPECT_TRUE(logs.contains(c.line));
    }
}
