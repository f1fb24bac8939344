#pragma once
// One call manager on the settable clock, the service and the peer played by
// signals handed to it directly: test time is moved in steps and every timer
// due by then has run before the next step.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "tests/VRLKit/Call/CallSignalHub.h"
#include "tests/support/TestWait.h"

namespace calltest {

constexpr long long kCallSid = 770001;

struct Timeline {
    Timeline() {
        VRLCallStatus::setReachabilityTestForTesting([] { return true; });
        f.manager->registerSignalHandler();
        f.manager->addDelegate(delegate);
    }
    ~Timeline() { VRLCallStatus::setReachabilityTestForTesting(nullptr); }
    void drain() { ASSERT_TRUE(vrl::test::drainStrand(*VRLCallManagerTestPeer::queue(*f.manager))); }
    // Moves test time, then waits until every named timer due by now has
    // run, and whatever it posted or re-armed. Timers due together reach the
    // strand through different pool threads in any order, so a probe posted
    // behind them can run first; the next step must not come before them, or
    // a periodic timer re-arms from the later time and its cadence slips.
    void advance(int64_t ms) {
        vrl::KitClock::advanceMsForTesting(ms);
        const auto now = vrl::KitClock::now();
        do {
            ASSERT_TRUE(vrl::test::waitUntil([&] { return f.manager->timersDueByStartedForTesting(now); },
                                             std::chrono::seconds(30)));
            drain();
        } while (!f.manager->timersDueByStartedForTesting(now));
    }
    // Steps of one second, letting every timer of each second run.
    void seconds(int n) {
        for (int i = 0; i < n; ++i) advance(1000);
    }
    void receive(const VRLSignalPacket& p) { f.manager->onReceivedSignalPacket(p); }
    std::vector<VRLSignalPacket> sent(int type) {
        std::vector<VRLSignalPacket> out;
        for (const auto& text : f.signals->sentTexts()) {
            const auto p = VRLSignalPacket::initWithData(boost::asio::buffer(text));
            if (p->type == type) out.push_back(*p);
        }
        return out;
    }
    // An outgoing audio call that the peer answered.
    void inCall() {
        f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
        drain();
        receive(callPacket(VRLCallSignalSidCreated, -1, kSelf, kCallSid));
        drain();
        receive(callPacket(VRLCallSignalAccept, kPeer, kSelf, kCallSid));
        ASSERT_EQ(f.manager->currentCallState(), "InCall");
        drain();
    }
    // inCall(), then the service turns the call into a group call.
    void inGroupCall() {
        inCall();
        receive(callPacket(VRLCallSignalMemberState, -1, kSelf, kCallSid,
                           nlohmann::json{{"lastChangeTime", kGroupChangeTime},
                                          {"states", {{"7301", {{"state", 4}, {"i", 0}}}, {"42", {{"state", 4}, {"i", 1}}}}}}));
        ASSERT_EQ(f.manager->getCurrentCallInfo()->mode, 2);
        drain();
    }
    static constexpr int64_t kGroupChangeTime = 100;
    CallFixture f;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

}  // namespace calltest
