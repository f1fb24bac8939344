// Application custom signals through the call manager: what arrives reaches
// every delegate whatever its age, moves the last-received time, answers the
// service's question for it and keeps the sender's sequence ids; what the
// application sends goes out as a custom signal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLSdwan/Signal/VRLSignalCategory.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLKit/Call/CallTimeline.h"

namespace {

using calltest::callPacket;
using calltest::customPacket;
using calltest::kCallSid;
using calltest::kPeer;
using calltest::kSelf;
using calltest::Timeline;
using nlohmann::json;

constexpr int64_t kMsPerSecond = 1000;
constexpr uint32_t kLifetimeSec = 30;
constexpr int64_t kDayMs = 24LL * 3600 * kMsPerSecond;

// The custom-signal callbacks the delegate got, in order.
std::vector<std::string> customCallbacks(Timeline& t) {
    std::vector<std::string> out;
    for (const auto& e : t.delegate->seen()) {
        if (e.rfind("ttl ", 0) == 0 || e.rfind("custom ", 0) == 0) out.push_back(e);
    }
    return out;
}

// A signal past its lifetime is reported as timed out and then delivered
// all the same; either way it is the last one received, and a service that
// listed it as missed before it came waits for it no more.
TEST(VRLCallCustomSignal, DeliveredWhateverItsAge) {
    const struct {
        const char* name;
        int64_t age;
        uint32_t lifetime;
        bool timedOut;
    } cases[] = {{"within its lifetime", kLifetimeSec * kMsPerSecond, kLifetimeSec, false},
                 {"past its lifetime", kLifetimeSec * kMsPerSecond + 1, kLifetimeSec, true},
                 {"lifetime 0 never ends", kDayMs, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        auto packet = customPacket(kPeer, kSelf);
        packet.timestamp = vrl::KitClock::serverMs() - c.age;
        packet.ttl = c.lifetime;
        t.receive(callPacket(VRLCallSignalStateInfo, -1, kSelf, kCallSid,
                             json{{"lastChangeTime", Timeline::kGroupChangeTime},
                                  {"lastCustomTs", packet.timestamp},
                                  {"missed_uuid", {packet.uuid}}}));
        t.receive(packet);
        EXPECT_EQ(t.f.manager->lastTimeReceiveCustomSignal(), packet.timestamp);
        const std::string delivered = "custom " + packet.uuid + " " + std::to_string(kPeer);
        const std::vector<std::string> expected =
            c.timedOut ? std::vector<std::string>{"ttl " + packet.uuid, delivered} : std::vector<std::string>{delivered};
        EXPECT_EQ(customCallbacks(t), expected);
        t.seconds(6);
        t.drain();
        EXPECT_FALSE(t.delegate->has("lost " + packet.uuid));
    }
}

// Only an integer "cseqId" is a sequence id: with ids 1 and 3 the call asks
// for 2 again; a text, a fraction or no key at all leaves 1 alone, which
// misses nothing.
TEST(VRLCallCustomSignal, SequenceIdsOnlyFromIntegers) {
    const struct {
        const char* name;
        json info;
        std::vector<int32_t> lost;
    } cases[] = {{"integer", json{{"cseqId", 3}}, {2}},
                 {"text", json{{"cseqId", "3"}}, {}},
                 {"fraction", json{{"cseqId", 3.5}}, {}},
                 {"whole number written as a fraction", json{{"cseqId", 3.0}}, {}},
                 {"no key", json{{"seq", 3}}, {}},
                 {"not an object", json::array({3}), {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        t.receive(customPacket(kPeer, kSelf, json{{"cseqId", 1}}));
        const auto second = customPacket(kPeer, kSelf, c.info);
        t.receive(second);
        EXPECT_EQ(t.f.manager->getLostCustomSeqIds(), c.lost);
        // Delivered in every case.
        EXPECT_TRUE(t.delegate->has("custom " + second.uuid + " " + std::to_string(kPeer)));
    }
}

// What the application sends leaves as a custom signal with its type,
// addressee, lifetime and body, while the signal channel is up; nothing is
// sent while it is down.
TEST(VRLCallCustomSignal, SentOnlyWhileTheChannelIsUp) {
    constexpr int32_t kAppType = 17;
    constexpr uint32_t kAppLifetime = 12;
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "channel up" : "channel down");
        Timeline t;
        t.f.signals->inited = up;
        auto signal = VRLCustomSignal::init();
        signal->type = kAppType;
        signal->to = kPeer;
        signal->lifetime = kAppLifetime;
        signal->info = std::make_shared<json>(json{{"text", "hello"}});
        t.f.manager->sendCustomSignal(*signal, kPeer);
        std::vector<VRLSignalPacket> sent;
        for (const auto& text : t.f.signals->sentTexts()) {
            sent.push_back(*VRLSignalPacket::initWithData(boost::asio::buffer(text)));
        }
        if (!up) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].category, VRLSignalCategoryCustom);
        EXPECT_EQ(sent[0].type, kAppType);
        EXPECT_EQ(sent[0].to, kPeer);
        EXPECT_EQ(sent[0].ttl, kAppLifetime);
        EXPECT_EQ(sent[0].info, (json{{"text", "hello"}}));
        EXPECT_FALSE(sent[0].uuid.empty());
    }
}

}  // namespace
