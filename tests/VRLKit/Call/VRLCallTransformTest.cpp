// Transform commands reach the video engine only from the call's peer:
// a third member, this user itself and anyone after the call are refused
// before their payload is read, and a flood of refused commands writes a
// line per second, not one per command.
#include <gtest/gtest.h>

#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLKit/Data/VRLDataFrameContext.h"
#include "VRLKit/Video/OXVideoTransformMetaCommandSede.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/VRLKit/Call/CallManagerTestKit.h"
#include "tests/support/LogCapture.h"

namespace {

using calltest::CallFixture;
using calltest::kPeer;
using calltest::kSelf;

TEST(VRLCallTransform, CommandsOnlyFromTheCallsPeer) {
    const auto data = VRLDataEngine::init();
    CallFixture f(true, kSelf, data);
    f.manager->registerSignalHandler();
    ASSERT_TRUE(f.video->transformHandler) << "the manager hands its handler to the video engine";

    OXVideoTransformMetaCommand c;
    c.op = "change";
    c.opuid = kPeer;
    c.tuid = kPeer;
    c.mh = true;
    const shared_const_buffer command = OXVideoTransformMetaCommandSede().serialize(c);
    auto deliver = [&](long long from, const shared_const_buffer& payload) {
        data->didReceiveData(nullptr, payload, VRLDataFrameContext(VRLDataFrameContext::kTypeVideoTransform).toData(),
                             1, from);
    };

    f.prepareCall(1, 1);
    ASSERT_TRUE(f.fire("invite"));
    ASSERT_TRUE(f.fire("recv_sid_created"));
    ASSERT_TRUE(f.fire("recv_accept"));
    ASSERT_TRUE(data->isStarted());

    // Each refused sender below is logged in a window of its own.
    vrl::ScopedManualClock manual;
    vrltest::LogCapture log;
    deliver(kPeer, command);
    const auto got = f.video->transforms->all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, kPeer);
    EXPECT_EQ(got[0].first.op, "change");
    EXPECT_TRUE(got[0].first.mh);

    constexpr long long kStranger = 99;
    for (const long long from : {kStranger, kSelf}) {
        vrl::KitClock::advanceMsForTesting(VRLCallManager::kTransformDropLogMs);
        deliver(from, command);
        deliver(from, shared_const_buffer(std::string("{not json")));
        EXPECT_TRUE(log.contains("video transform cmd from " + std::to_string(from) +
                                 " dropped: not a peer of the call"));
    }
    EXPECT_FALSE(log.contains("failed to prase rawdata")) << "a refused sender's payload is not read";
    EXPECT_EQ(f.video->transforms->all().size(), 1u);

    // The peer's malformed command is dropped after the parser's warning.
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    deliver(kPeer, shared_const_buffer(std::string("{not json")));
    EXPECT_TRUE(log.contains("SEDE failed. Cannot handle type 2 cmd from 42"));

    ASSERT_TRUE(f.fire("end"));
    EXPECT_FALSE(f.manager->transformCommandPeers()) << "no one is a peer outside a call";
}

// Anybody the relays let through can send transform commands at its own
// rate, each from an invented member: the refusals cost one line per
// interval (saying how many it stands for), the peer's commands still pass,
// and the next interval logs again.
TEST(VRLCallTransform, AFloodOfRefusedCommandsWritesALinePerInterval) {
    const auto data = VRLDataEngine::init();
    CallFixture f(true, kSelf, data);
    f.manager->registerSignalHandler();
    OXVideoTransformMetaCommand c;
    c.op = "change";
    c.opuid = kPeer;
    c.tuid = kPeer;
    const shared_const_buffer command = OXVideoTransformMetaCommandSede().serialize(c);
    auto deliver = [&](long long from) {
        data->didReceiveData(nullptr, command, VRLDataFrameContext(VRLDataFrameContext::kTypeVideoTransform).toData(),
                             1, from);
    };
    f.prepareCall(1, 1);
    ASSERT_TRUE(f.fire("invite"));
    ASSERT_TRUE(f.fire("recv_sid_created"));
    ASSERT_TRUE(f.fire("recv_accept"));

    vrl::ScopedManualClock manual;
    vrl::KitClock::advanceMsForTesting(VRLCallManager::kTransformDropLogMs);
    vrltest::LogCapture log;
    constexpr int kFlood = 2000;
    constexpr long long kFirstStranger = 1000;
    for (int i = 0; i < kFlood; ++i) {
        deliver(kFirstStranger + i);
        if (i % 100 == 0) deliver(kPeer);
    }
    const std::string dropped = "dropped: not a peer of the call";
    EXPECT_EQ(log.count(dropped), 1u);
    EXPECT_LE(log.count("received video transform cmd from"), 1u) << "the receipt line comes before the check";
    EXPECT_EQ(f.video->transforms->all().size(), static_cast<size_t>(kFlood / 100));

    vrl::KitClock::advanceMsForTesting(VRLCallManager::kTransformDropLogMs);
    deliver(kFirstStranger);
    ASSERT_EQ(log.count(dropped), 2u);
    EXPECT_TRUE(log.contains("(" + std::to_string(kFlood - 1) + " more dropped)"));
    EXPECT_LE(log.count("received video transform cmd from"), 2u);
    ASSERT_TRUE(f.fire("end"));
}

}  // namespace
