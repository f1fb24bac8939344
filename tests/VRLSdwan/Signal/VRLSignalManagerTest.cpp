// The signal manager without relays: handlers by category, failures of
// handlers, and the forced channel reset after repeated failed sends.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/VRLSdwan/Signal/SignalTestSupport.h"
#include "tests/support/LogCapture.h"

using signaltest::RecordingHandler;
using signaltest::SignalUser;
using signaltest::waitFor;

namespace {

VRLSignalPacket packetOf(uint16_t category) {
    VRLSignalPacket p;
    p.category = category;
    return p;
}

struct ThrowingHandler : VRLSignalHandlerProtocol {
    void onReceivedSignalPacket(const VRLSignalPacket&) override { throw std::runtime_error("handler broke"); }
};

}  // namespace

TEST(VRLSignalManager, HandlersByCategory) {
    vrltest::LogCapture log;
    auto manager = std::make_shared<VRLSignalManagerImpl>();
    auto first = std::make_shared<RecordingHandler>();
    auto second = std::make_shared<RecordingHandler>();
    auto third = std::make_shared<RecordingHandler>();
    EXPECT_TRUE(manager->registerSignalHandler(first, VRLSignalCategoryCall));
    EXPECT_TRUE(manager->registerSignalHandler(second, VRLSignalCategoryCall));
    EXPECT_TRUE(log.contains("another signal handler already existed"));
    manager->receivedSignalPacket(packetOf(VRLSignalCategoryCall));
    EXPECT_EQ(first->count(), 0u);
    EXPECT_EQ(second->count(), 1u);
    // Only the stored handler (or a dead one) can be taken away.
    EXPECT_FALSE(manager->unregisterSignalHandler(third, VRLSignalCategoryCall));
    EXPECT_FALSE(manager->unregisterSignalHandler(third, VRLSignalCategoryCustom));
    second.reset();
    manager->receivedSignalPacket(packetOf(VRLSignalCategoryCall));
    EXPECT_TRUE(log.contains("handler expired for signal catetory:1"));
    EXPECT_TRUE(manager->unregisterSignalHandler(third, VRLSignalCategoryCall));

    manager->receivedSignalPacket(packetOf(VRLSignalCategorySDKCustom));
    EXPECT_TRUE(log.contains("handler not existed for signal catetory:1000"));

    auto thrower = std::make_shared<ThrowingHandler>();
    manager->registerSignalHandler(thrower, VRLSignalCategoryCustom);
    manager->receivedSignalPacket(packetOf(VRLSignalCategoryCustom));
    EXPECT_TRUE(log.contains("throws exception. handler broke"));

    // Without a channel a call signal waits for one (and is dropped at
    // logout), a custom signal is refused; logout only logs.
    EXPECT_FALSE(manager->is_inited());
    VRLSignalPacket p = packetOf(VRLSignalCategoryCall);
    manager->sendSignal(p);
    EXPECT_TRUE(log.contains("signal channel not set up yet: the signal goes once it is"));
    VRLSignalPacket c = packetOf(VRLSignalCategoryCustom);
    manager->sendCustomSignal(c, 1);
    EXPECT_TRUE(log.contains("Cannot send custom signal to 1"));
    manager->onLogout();
    EXPECT_TRUE(log.contains("SignalManager logout"));
}

TEST(VRLSignalManager, NineFailedSendsInARowResetTheChannelEighteenUnderLoss) {
    struct Case {
        int loss;
        int failuresAtReset;  // the channel's count when the reset comes
    };
    for (const Case c : {Case{-1, 9}, Case{60, 18}}) {
        SCOPED_TRACE(c.loss);
        vrltest::LogCapture log;
        SignalUser user(5101, {});  // no relay takes anything
        user.manager->setLossUp(c.loss);
        // With loss at 51 or more every call sends twice.
        const int copies = c.loss >= VRLSignalManagerImpl::kSecondCopyLoss ? 2 : 1;
        for (int i = 1; i < c.failuresAtReset / copies; ++i) {
            VRLSignalPacket p = packetOf(VRLSignalCategoryCall);
            user.manager->sendSignal(p);
        }
        EXPECT_FALSE(log.contains("Too many send fail"));
        VRLSignalPacket p = packetOf(VRLSignalCategoryCall);
        user.manager->sendSignal(p);
        EXPECT_TRUE(log.contains("Too many send fail: " + std::to_string(c.failuresAtReset)));
        EXPECT_TRUE(waitFor([&] { return log.count("setup signal socket") == 2; }));
    }
}
