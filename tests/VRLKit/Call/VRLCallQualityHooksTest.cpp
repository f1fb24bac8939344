// The call-quality work that runs only while a call is in InCall, checked on
// the settable clock against the loopback test service: the per-second CPU
// sampling, the peer-to-peer record, the real-time report (its server
// address from the REST role, its datagrams at the UDP receiver) and the
// session's traffic figures, the last three read back from the end report
// the REST role receives. A call that never connects runs none of them, and
// once the call is back in Idle no timer or socket thread of them is left.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/CallQuality/CorP2PInfo.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/CallQuality/VRLRealTimeReport.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "tests/VRLKit/Call/CallManagerTestKit.h"
#include "tests/VRLKit/CallQuality/QualityTestSupport.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"

// Named apart: the suite's files are compiled as one source.
namespace qualityhooks {

using calltest::CallFixture;
using calltest::kSelf;
using calltest::kSid;
using nlohmann::json;
using vrl::test::waitUntil;

constexpr const char* kAppId = "call-quality-hooks";
constexpr const char* kSecret = "call-quality-hooks-secret";
constexpr const char* kCallDataPath = "/clientlogfilemgr/report/callData";
constexpr const char* kReportAddressPath = "/relaymgr/relay/rtrAddr";
constexpr auto kWait = std::chrono::seconds(20);
constexpr int kWaitMs = 20000;
constexpr int64_t kMinuteMs = 60000;
constexpr int kPercent = 100;
// Status ticks until the real-time report sends its first batch.
constexpr int kFirstBatchTick = static_cast<int>(VRLRealTimeReport::kBatchTicks) + 1;
// What the socket threads of this call's session id have in their names
// (they name themselves after the id's last three digits and their index;
// the front of a long name is shortened).
const std::string kSocketThreads = "_s" + std::to_string(kSid % 1000) + "_";
// The report's socket runs one thread, the media session's first thread has
// the same index.
const std::string kFirstSocketThread = kSocketThreads + "0";

// The report types without the machine's CPU and GPU reports, which join a
// batch only when the machine gives those figures.
std::vector<int> withoutLoad(const std::vector<int>& types) {
    std::vector<int> out;
    for (const int t : types) {
        if (t != 4 && t != 6) out.push_back(t);
    }
    return out;
}

// The process's threads whose name holds `text` (at its end when `atEnd`).
size_t threadsNamed(const std::string& text, bool atEnd = false) {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(in, name);
            const size_t at = name.rfind(text);
            n += at != std::string::npos && (!atEnd || at + text.size() == name.size());
        }
        ::closedir(d);
    }
    return n;
}

// The sum of a list of periods, where -1 marks "no period".
int64_t periodsSum(const json& periods) {
    int64_t sum = 0;
    for (const auto& p : periods) sum += p.get<int64_t>() == -1 ? 0 : p.get<int64_t>();
    return sum;
}

class CallQualityHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& certs = vrltest::TestCertificates::shared();
        vrltest::trustTestCa(certs);
        service_ = std::make_unique<vrltest::TestService>(certs.serverCert(), certs.serverKey());
        ASSERT_TRUE(service_->ok()) << service_->error();
        ASSERT_GT(service_->realtimePort(), 0);
        ASSERT_TRUE(service_->restConfig({{"apps", {{kAppId, kSecret}}}}));
        // The call's media session registers with a relay of the service,
        // so that it has traffic to count.
        const json relay = service_->relayAdd(1, true).at(0);
        relays_ = {{"127.0.0.1:" + std::to_string(relay["port"].get<int>()), relay["pub"].get<std::string>()}};
        allowLocalBefore_ = VRLSdwan::allowLocalRelays();
        VRLSdwan::setAllowLocalRelays(true);
        saved_ = VRLHttpSettings::current();
        auto s = saved_;
        s.liveServerPort = service_->restPort();
        VRLHttpSettings::set(s);
    }
    void TearDown() override {
        VRLSdwan::setAllowLocalRelays(allowLocalBefore_);
        VRLHttpSettings::set(saved_);
        vrltest::clearTestCa();
    }

    // A manager whose facade sends its REST requests to the service and, when
    // `reportServer`, has learnt the service's real-time report receiver as
    // its report server; its collector reads the scripted CPU figures.
    std::unique_ptr<CallFixture> makeCall(bool reportServer) {
        const json servers =
            reportServer ? json::array({"127.0.0.1:" + std::to_string(service_->realtimePort())}) : json::array();
        EXPECT_TRUE(service_->restDefault(kReportAddressPath, {{"response", servers}}));
        VRLOption option(kAppId, kSecret);
        option.env = "127.0.0.1:" + std::to_string(service_->restPort());
        auto f = std::make_unique<CallFixture>(true, kSelf, nullptr, option);
        f->manager->registerSignalHandler();
        quality(*f)->setDeviceInfoForTesting(device_);
        f->sdwan->updateRealreportAddr();
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const auto& r : service_->restRequests()) {
                    if (r.value("path", "") == kReportAddressPath) return true;
                }
                return false;
            },
            kWait));
        if (reportServer) {
            EXPECT_TRUE(waitUntil([&] { return !f->sdwan->getRealreports().empty(); }, kWait));
        }
        return f;
    }

    // Lets the collector go back to the process's device facts before the
    // fixture's scripted ones go.
    void release(std::unique_ptr<CallFixture>& f) {
        quality(*f)->setDeviceInfoForTesting(VRLDeviceInfo::sharedInst());
        f.reset();
    }

    static std::shared_ptr<VRLCallQuality> quality(CallFixture& f) { return VRLCallManagerTestPeer::quality(*f.manager); }

    // Moves test time, then waits until every named timer of the manager due
    // by now has run and what it posted has run too.
    static void advance(CallFixture& f, int64_t ms) {
        vrl::KitClock::advanceMsForTesting(ms);
        const auto now = vrl::KitClock::now();
        do {
            ASSERT_TRUE(waitUntil([&] { return f.manager->timersDueByStartedForTesting(now); }, kWait));
            ASSERT_TRUE(vrl::test::drainStrand(*VRLCallManagerTestPeer::queue(*f.manager)));
        } while (!f.manager->timersDueByStartedForTesting(now));
    }

    // The call-data reports the service received, after waiting for `count`.
    std::vector<json> callDataReports(size_t count) {
        std::vector<json> out;
        waitUntil(
            [&] {
                out.clear();
                for (const auto& r : service_->restRequests()) {
                    if (r.value("path", "") == kCallDataPath) out.push_back(r);
                }
                return out.size() >= count;
            },
            kWait);
        std::vector<json> docs;
        for (const auto& r : out) {
            EXPECT_EQ(r.value("errors", json::array()), json::array()) << r.dump(2);
            docs.push_back(json::parse(r["body"].get<std::string>()).at(0));
        }
        return docs;
    }

    // The real-time report types received so far, in order, each checked by
    // the receiver and carrying the call's ids.
    std::vector<int> realtimeTypes(size_t atLeast, const std::string& uuid) {
        const json all = service_->realtimeReports(atLeast, atLeast ? kWaitMs : 0);
        std::vector<int> types;
        for (const auto& r : all) {
            EXPECT_EQ(r["errors"], json::array()) << r.dump(2);
            EXPECT_EQ(r["doc"]["body"]["s"], kSid);
            EXPECT_EQ(r["doc"]["body"]["uu"], uuid);
            EXPECT_EQ(r["doc"]["body"]["u"], std::to_string(kSelf));
            types.push_back(r["doc"]["type"].get<int>());
        }
        return types;
    }

    // The first batch's per-minute rates (type 1) and call-status summary
    // (type 3), both dated by the tick that sent them at `batchMs` of the
    // test clock: the rates per member counted (the peer), the summary with
    // the status figures' extremes and mean and the reachable share.
    void checkFirstBatch(int64_t batchMs) {
        int rates = 0, status = 0;
        for (const auto& r : service_->realtimeReports()) {
            const json& doc = r["doc"];
            const json& body = doc["body"];
            const int type = doc["type"].get<int>();
            if (type == 1) {
                ++rates;
                EXPECT_EQ(doc["ts"], batchMs);
                EXPECT_EQ(body["t"], batchMs - batchMs % kMinuteMs);
                ASSERT_EQ(body["d"].size(), 1u) << body.dump();
                const json& peer = body["d"][0];
                EXPECT_EQ(peer["u"], calltest::kPeer);
                for (const char* rate : {"XR", "Xa", "Xv"}) EXPECT_TRUE(peer[rate].is_number()) << peer.dump();
            } else if (type == 3) {
                ++status;
                EXPECT_EQ(doc["ts"], batchMs);
                EXPECT_EQ(body["t"], batchMs);
                const json& d = body["d"];
                for (const char* figure :
                     {"score", "ld", "lu", "jc", "RTT", "bwu", "bwd", "jlr", "local_rtt", "local_loss"}) {
                    const json& f = d[figure];
                    EXPECT_LE(f["min"].get<int>(), f["average"].get<int>()) << figure << " " << f.dump();
                    EXPECT_LE(f["average"].get<int>(), f["max"].get<int>()) << figure << " " << f.dump();
                }
                EXPECT_GE(d["nwr"].get<int>(), 0);
                EXPECT_LE(d["nwr"].get<int>(), kPercent);
            }
        }
        EXPECT_EQ(rates, 1);
        EXPECT_EQ(status, 1);
    }

    vrltest::FixedDevice device_;
    std::unique_ptr<vrltest::TestService> service_;
    VRLHttpSettings saved_;
    std::vector<std::pair<std::string, std::string>> relays_;
    bool allowLocalBefore_ = false;
};

// A connected call: one CPU sample a second from the first second in InCall
// until it leaves, the peer-to-peer record bounded by the InCall period, the
// real-time report running in between (its call-data report when the peer's
// answer connects an outgoing call, its first batch on the 61st status tick)
// and the session's traffic figures in the end report. Afterwards nothing
// samples, ticks or sends any more, and the report's socket thread is gone.
TEST_F(CallQualityHooksTest, ConnectedCallRunsEachStepWhileInCall) {
    struct Case {
        const char* name;
        bool reportServer;
        int media;
        std::vector<std::string> connect;
        std::string end;
        int seconds;       // whole seconds in InCall, one CPU sample each
        int64_t extraMs;   // then this much less than a second
        std::vector<int> realtime;  // the report types the call sends, in order
    };
    const Case cases[] = {
        {"outgoing audio through the first batch, hung up here",
         true, 1, {"invite", "recv_sid_created", "recv_accept"}, "end", kFirstBatchTick, 0, {2, 1, 3}},
        {"incoming video ended by the peer", true, 2, {"recv_invite", "accept"}, "recv_end", 5, 700, {}},
        {"outgoing audio without a report server", false, 1, {"invite", "recv_sid_created", "recv_accept"}, "end", 3,
         0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service_->restClear());
        ASSERT_TRUE(service_->realtimeClear());
        device_.totalCpu = 0;
        auto f = makeCall(c.reportServer);
        const auto q = quality(*f);
        f->prepareCall(1, c.media);
        f->manager->getCurrentCallInfo()->relays = relays_;
        for (const auto& e : c.connect) ASSERT_TRUE(f->fire(e)) << e;
        ASSERT_EQ(f->manager->currentCallState(), "InCall");
        // The peer's microphone is open: its rates are counted from now on.
        f->manager->sessionOnEvent(nullptr, VRLDeviceStatusEventMicOpen, calltest::kPeer);
        const int64_t inCallAt = vrl::KitClock::wallMs();
        EXPECT_EQ(q->realTimeReport->isStopped(), !c.reportServer);
        // The media session's threads and, with a report server, the
        // report's own (names are set once the threads run).
        const size_t firstThreads = c.reportServer ? 2 : 1;
        EXPECT_TRUE(waitUntil([&] { return threadsNamed(kFirstSocketThread, true) == firstThreads; }, kWait))
            << threadsNamed(kFirstSocketThread, true);

        for (int second = 1; second <= c.seconds; ++second) {
            // The reading the sample of this second takes; audio keeps
            // arriving, so the silence watchdog leaves the call alone.
            device_.totalCpu = static_cast<float>(second);
            f->audio->lastAudio = vrl::KitClock::serverMs();
            advance(*f, 1000);
            ASSERT_TRUE(waitUntil([&] { return q->importantBlock().totalCpu.count >= second; }, kWait)) << second;
            ASSERT_TRUE(vrltest::waitIdle(*q));
            ASSERT_EQ(q->importantBlock().totalCpu.count, second);
        }
        vrl::KitClock::advanceMsForTesting(c.extraMs);
        const int64_t endAt = vrl::KitClock::wallMs();
        ASSERT_EQ(f->manager->currentCallState(), "InCall");
        const std::string uuid = q->uuid();
        // What the call sent while it ran: the batch goes out in the last
        // second's tick, before the call ends.
        EXPECT_EQ(withoutLoad(realtimeTypes(c.realtime.size(), uuid)), c.realtime);
        if (c.seconds >= kFirstBatchTick) checkFirstBatch(vrl::KitClock::serverMs());

        ASSERT_TRUE(f->fire(c.end));
        f->waitIdleAndClean();
        EXPECT_TRUE(q->realTimeReport->isStopped());
        EXPECT_TRUE(f->manager->timerNamesForTesting().empty());

        // The two uploads may reach the service in either order.
        const auto docs = callDataReports(2);
        ASSERT_EQ(docs.size(), 2u);
        const json& end = docs[0]["report_position"] == "end" ? docs[0] : docs[1];
        ASSERT_EQ(end["report_position"], "end");
        const json& cpu = end["important"]["cpu_usage"]["total"];
        if (c.seconds > 0) {
            EXPECT_DOUBLE_EQ(cpu["min"].get<double>(), 1.0);
            EXPECT_DOUBLE_EQ(cpu["max"].get<double>(), static_cast<double>(c.seconds));
            EXPECT_DOUBLE_EQ(cpu["average"].get<double>(), (c.seconds + 1) / 2.0);
        } else {
            EXPECT_DOUBLE_EQ(cpu["max"].get<double>(), 0.0) << cpu.dump();
        }
        // The record opens on entering InCall and closes on leaving it: its
        // relay and peer-to-peer periods cover the whole InCall time.
        const json& p2p = end["important"]["p2pInfo"];
        EXPECT_EQ(periodsSum(p2p["interval"]) + periodsSum(p2p["duration"]), endAt - inCallAt) << p2p.dump();
        // The session's own figures reach the report: it had no peer-to-peer
        // history to give (-1, where the collector starts at 0), and a call
        // as long as the first batch certainly counted the relay's traffic
        // both ways (the collector's own value is -1 until given one).
        const json& traffic = end["core"]["traffic"];
        EXPECT_EQ(traffic["p2pin"]["total"], -1) << traffic.dump();
        EXPECT_EQ(traffic["p2pforwardout"]["total"], -1) << traffic.dump();
        if (c.seconds >= kFirstBatchTick) {
            for (const char* way : {"in", "out"}) {
                EXPECT_GT(traffic[way]["total"].get<int64_t>(), 0) << traffic.dump();
                EXPECT_GE(traffic[way]["max"].get<int64_t>(), traffic[way]["average"].get<int64_t>());
            }
        }

        // Time goes on after Idle: no sample, no tick, no datagram.
        device_.totalCpu = 50;
        for (int second = 0; second < 3; ++second) advance(*f, 1000);
        ASSERT_TRUE(vrltest::waitIdle(*q));
        EXPECT_EQ(q->importantBlock().totalCpu.count, 0);
        EXPECT_EQ(withoutLoad(realtimeTypes(0, uuid)), c.realtime);
        // The report's socket closed when the call left InCall, the media
        // session's a moment after the clean-up closed the session.
        EXPECT_TRUE(waitUntil([&] { return threadsNamed(kSocketThreads) == 0; }, kWait))
            << threadsNamed(kSocketThreads) << " socket threads left";
        release(f);
    }
}

// A call that ends before it connects starts none of the in-call steps:
// the collector takes no CPU sample, the peer-to-peer record stays empty
// and the real-time report neither starts nor sends.
TEST_F(CallQualityHooksTest, CallsThatNeverConnectRunNone) {
    struct Case {
        const char* name;
        int media;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"outgoing, cancelled", 1, {"invite", "cancel"}},
        {"outgoing video, rejected", 2, {"invite", "recv_sid_created", "recv_reject"}},
        {"incoming, rejected", 1, {"recv_invite", "reject"}},
        {"incoming, unanswered", 1, {"recv_invite", "timeout_called"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service_->realtimeClear());
        device_.totalCpu = 50;
        auto f = makeCall(true);
        const auto q = quality(*f);
        f->prepareCall(1, c.media);
        ASSERT_TRUE(f->fire(c.events.front())) << c.events.front();
        advance(*f, 2000);
        for (size_t i = 1; i < c.events.size(); ++i) ASSERT_TRUE(f->fire(c.events[i])) << c.events[i];
        EXPECT_EQ(f->manager->currentCallState(), "Idle");
        f->waitIdleAndClean();
        advance(*f, 2000);
        ASSERT_TRUE(vrltest::waitIdle(*q));
        EXPECT_EQ(q->importantBlock().totalCpu.count, 0);
        EXPECT_TRUE(q->realTimeReport->isStopped());
        EXPECT_TRUE(q->p2pInfo()->relayPeriodsForTesting().empty());
        EXPECT_EQ(threadsNamed(kSocketThreads), 0u);
        EXPECT_EQ(service_->realtimeReports().size(), 0u);
        release(f);
    }
}

}  // namespace qualityhooks
