// Port-detect bursts towards symmetric NATs: the port ranges, the tables of
// the both-symmetric case, the per-member rate limit and the address check.
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Relay/PeerLayerTestSupport.h"
#include "tests/support/LogCapture.h"
#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

using relaytest::entry;
using relaytest::PeerMember;
using json = nlohmann::json;

namespace {

constexpr long long kA = 1001;
constexpr long long kB = 1002;

// b behind a symmetric NAT with close ports, as three relays saw it; a behind
// a cone NAT unless `aSymmetric`.
void describe(PeerMember& a, bool aSymmetric) {
    const int aPorts[] = {7000, aSymmetric ? 7004 : 7000, aSymmetric ? 7009 : 7000};
    const int bPorts[] = {5000, 5003, 5010};
    for (int tid = 0; tid < 3; ++tid)
        a.turnInfo(json::array({entry(kA, 1, "127.0.0.1:" + std::to_string(aPorts[tid]), true),
                                entry(kB, 1, "127.0.0.1:" + std::to_string(bPorts[tid]))}),
                   tid);
    a.layer->setActiveParticipants(std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
                                       VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}, {kB, 1}}),
                                   a.info);
}

void addition(PeerMember& a, const json& entries, int tid) {
    VRLUdpMessage m(VRLUdpMessageTypeTurnInfoAddition, 0, kA, 0, shared_const_buffer(entries.dump()),
                    shared_const_buffer());
    m.tid = static_cast<uint8_t>(tid);
    a.layer->negotiate(nullptr, m, a.socket);
}

}  // namespace

TEST(PeerPortDetect, ConeSideBurstsWidenAndAreRateLimited) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    PeerMember a(kA);
    describe(a, false);
    const auto rb = a.layer->participant(kB);
    ASSERT_TRUE(rb->isSymmetric && rb->canPortDetect);
    const json add = json::array({{{"Id", kB}, {"Ip", "127.0.0.1"}, {"Port", 5000}}});
    addition(a, add, 0);
    EXPECT_TRUE(log.contains("port:4961+[0..39]] and 5001+[0..39]"));
    addition(a, add, 0);  // within the second: nothing
    EXPECT_TRUE(log.contains("port detect burst to uid:1002 skipped"));
    vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kBurstIntervalMs);
    addition(a, json::array({{{"Id", kB}, {"Ip", "127.0.0.1"}, {"Port", 6000}}}), 0);  // base stays
    EXPECT_TRUE(log.contains("port:4921+[0..39]] and 5041+[0..39]"));
    EXPECT_EQ(rb->portDetectRounds.load(), 18);
    // An IP the relays never named for b gets nothing.
    vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kBurstIntervalMs);
    addition(a, json::array({{{"Id", kB}, {"Ip", "127.0.0.9"}, {"Port", 5000}}}), 0);
    EXPECT_TRUE(log.contains("no port detect burst to 127.0.0.9"));
    EXPECT_EQ(rb->portDetectRounds.load(), 18);
    // Three elements are refused whole.
    addition(a, json::array({add[0], add[0], add[0]}), 0);
    EXPECT_TRUE(log.contains("p2p: error turn info additions for count = 3"));
}

TEST(PeerPortDetect, BothSymmetricBurstTables) {
    struct Case {
        int tid;
        const char* ports;
    };
    // Own id below the peer's: an odd path index walks the even table.
    const Case cases[] = {{3, "port:[6001, 6003, 6005, 6007...]"}, {2, "port:[6001, 6002, 6003, 6004...]"}};
    for (const auto& c : cases) {
        vrltest::LogCapture log;
        PeerMember a(kA);
        describe(a, true);
        ASSERT_TRUE(a.layer->myself()->isSymmetric && a.layer->myself()->canPortDetect);
        addition(a,
                 json::array({{{"Id", kA}, {"Ip", "127.0.0.1"}, {"Port", 7010}},
                              {{"Id", kB}, {"Ip", "127.0.0.1"}, {"Port", 6000}}}),
                 c.tid);
        EXPECT_TRUE(log.contains(c.ports)) << c.tid;
    }
}

TEST(PeerPortDetect, TurnSyncProbesAgainAndReportsFromAFreshPort) {
    PeerMember a(kA), relay(9000);
    // a behind a symmetric NAT with close ports; b cone, not yet reached.
    const int aPorts[] = {7000, 7004, 7009};
    for (int tid = 0; tid < 3; ++tid)
        a.turnInfo(json::array({entry(kA, 1, "127.0.0.1:" + std::to_string(aPorts[tid]), true),
                                entry(kB, 1, "127.0.0.1:9")}),
                   tid);
    a.layer->setActiveParticipants(std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
                                       VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}, {kB, 1}}),
                                   a.info);
    // Path index 0 is the "relay" member's socket.
    auto record = std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>(relay.address()), 0, "", false);
    a.info->appendDetail(record);
    a.socket->addRelays({record});
    ASSERT_TRUE(relaytest::waitUntil([&] {
        return std::static_pointer_cast<ClientVirtualChannel>(record->channel)->endpoint().port() != 0;
    }));
    VRLUdpMessage sync(VRLUdpMessageTypeTurnSync, 0, kA, 0, shared_const_buffer(), shared_const_buffer());
    a.layer->negotiate(nullptr, sync, a.socket);
    ASSERT_TRUE(relaytest::waitUntil([&] {
        for (const auto& r : relay.delegate->received())
            if (r.msg->type == VRLUdpMessageTypeTurnSyncReport) return true;
        return false;
    }));
    for (const auto& r : relay.delegate->received()) {
        if (r.msg->type != VRLUdpMessageTypeTurnSyncReport) continue;
        EXPECT_EQ(r.msg->payload.toString(), R"({"Cone":[1002],"Sym":[]})");
        EXPECT_EQ(r.msg->from, kA);
        // Sent from a temporary socket, so the relay sees a new outer port.
        const auto origin = relay.socket->getOriginAddr(r.channel);
        ASSERT_TRUE(origin);
        EXPECT_NE(*origin, a.address());
    }
}

// Turn syncs and additions come unenciphered with a relay's address, which
// anyone can send with, as fast as they like: each kind writes a few lines per
// interval, and relay text reaches the log escaped.
TEST(PeerPortDetect, TurnSyncsAndAdditionsWriteAFewLinesPerInterval) {
    constexpr int kDatagrams = 2000;
    constexpr size_t kFewLines = 2;
    constexpr size_t kAllLines = 8;
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    PeerMember a(kA);
    describe(a, false);
    auto message = [](VRLUdpMessageType type, const std::string& payload) {
        VRLUdpMessage m(type, 0, kA, 0, shared_const_buffer(payload), shared_const_buffer());
        return m;
    };
    const std::string unknownMember = R"([
  {"Id":4242,"Ip":"127.0.0.1","Port":5000}])";
    const std::string b = R"({"Id":1002,"Ip":"127.0.0.1","Port":5000})";
    struct Case {
        const char* name;
        VRLUdpMessage msg;
        const char* line;
    };
    const Case cases[] = {
        {"turn sync", message(VRLUdpMessageTypeTurnSync, ""), "receive turn sync"},
        {"addition naming nobody", message(VRLUdpMessageTypeTurnInfoAddition, unknownMember),
         "receive turn info addtions"},
        {"addition of three", message(VRLUdpMessageTypeTurnInfoAddition, "[" + b + "," + b + "," + b + "]"),
         "error turn info additions for count = 3"},
        {"addition that is no JSON", message(VRLUdpMessageTypeTurnInfoAddition, "[\n"),
         "failed to parse turn info addition"},
        {"addition with a bad port", message(VRLUdpMessageTypeTurnInfoAddition, R"([{"Id":1002,"Ip":"x","Port":1e300}])"),
         "failed to parse entry of turn info add"},
        {"bursts within the interval", message(VRLUdpMessageTypeTurnInfoAddition, "[" + b + "]"),
         "port detect burst to uid:1002 skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        log.clear();
        for (int i = 0; i < kDatagrams; ++i) a.layer->negotiate(nullptr, c.msg, a.socket);
        EXPECT_GE(log.count(c.line), 1u);
        EXPECT_LE(log.count(c.line), kFewLines);
        // Nor does anything else on the way write a line for each.
        EXPECT_LE(log.records().size(), kAllLines);
        EXPECT_FALSE(log.contains("\n  {")) << "relay text logged as it came";
    }
}
