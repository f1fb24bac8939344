// The real-time quality report against the loopback service's UDP receiver,
// which inflates and checks every datagram: batches, report types, replies
// and the server address.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/VRLKit/CallQuality/LoopbackDatagramPort.h"
#include "tests/VRLKit/CallQuality/QualityTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"

namespace vrltest {
namespace {

using nlohmann::json;

constexpr int kWaitMs = 20000;
constexpr int64_t kSid = 4242;

bool eventuallyLogged(const LogCapture& log, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!log.contains(text)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class RealTimeReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        startDispatch();
        const auto& certs = TestCertificates::shared();
        service_ = std::make_unique<TestService>(certs.serverCert(), certs.serverKey());
        ASSERT_TRUE(service_->ok()) << service_->error();
        ASSERT_GT(service_->realtimePort(), 0);
        q_ = std::make_shared<VRLCallQuality>();
        q_->setDeviceInfoForTesting(device_);
        q_->setToCallDescript("A1", "CN", 1001, 1001, 100, 1, 0);
        q_->setUuid("call-uuid");
        q_->setSidToCallDescript(kSid);
        report_ = q_->realTimeReport;
        report_->setPortFactoryForTesting(LoopbackDatagramPort::factory(&port_));
        ASSERT_EQ(report_->setServerAddr("127.0.0.1:" + std::to_string(service_->realtimePort())), 0);
    }
    void TearDown() override {
        report_->stop();
        report_.reset();
        q_.reset();
    }

    void ticks(int n) {
        for (int i = 0; i < n; ++i) report_->tick();
    }

    // The reports received, each checked by the receiver.
    json received(size_t n) {
        auto all = service_->realtimeReports(n, kWaitMs);
        EXPECT_EQ(all.size(), n) << all.dump(2);
        for (const auto& r : all) EXPECT_EQ(r["errors"], json::array()) << r.dump(2);
        return all;
    }

    FixedDevice device_;
    std::unique_ptr<TestService> service_;
    std::shared_ptr<VRLCallQuality> q_;
    std::shared_ptr<VRLRealTimeReport> report_;
    std::shared_ptr<LoopbackDatagramPort> port_;
};

TEST_F(RealTimeReportTest, BatchOnThe61stTickThenEvery60) {
    // Member 5 has a value in every model, 6 left, 7 is only in the
    // round-trip model.
    for (const int64_t uid : {5, 6}) {
        q_->rttModel.joinUid(uid);
        q_->audioCatonModel.joinUid(uid);
        q_->videoCatonModel.joinUid(uid);
    }
    q_->rttModel.joinUid(7);
    q_->rttModel.startAudio(true, vrl::KitClock::wallMs(), 5);
    q_->rttModel.leavedTime(vrl::KitClock::wallMs(), 6);
    q_->audioCatonModel.leavedTime(vrl::KitClock::wallMs(), 6);
    q_->videoCatonModel.leavedTime(vrl::KitClock::wallMs(), 6);
    q_->rttModel.tick();
    q_->audioCatonModel.tick();
    q_->videoCatonModel.tick();
    for (const int64_t uid : {5, 6, 7}) q_->rttModel.startTimerFirst(1, uid);
    for (const int64_t uid : {5, 6}) {
        q_->audioCatonModel.startTimerFirst(1, uid);
        q_->videoCatonModel.startTimerFirst(1, uid);
    }
    for (int i = 0; i < 2; ++i) {
        q_->rttModel.tick();
        q_->audioCatonModel.tick();
        q_->videoCatonModel.tick();
    }

    for (int i = 0; i < 4; ++i) {
        VRLRealTimeCallStatusSample s;
        s.score = 80 + i;
        s.rtt = 100 + 10 * i;
        s.networkReachable = i < 3 ? 1 : 0;
        report_->reportCallStatus(s);
    }
    report_->reportCpuStatus(30, 10, 30);
    report_->reportCpuStatus(-1, 10, 30);  // ignored
    report_->reportCpuStatus(50, 20, -3);
    report_->reportGpuStatus(7, 3);

    report_->start(kSid);
    ticks(60);
    EXPECT_EQ(port_->sent(), 0u);
    ticks(1);
    EXPECT_EQ(port_->sent(), 4u);
    const auto batch = received(4);
    std::vector<int> types;
    for (const auto& r : batch) types.push_back(r["doc"]["type"]);
    EXPECT_EQ(types, (std::vector<int>{1, 3, 4, 6}));
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& doc = batch[i]["doc"];
        EXPECT_EQ(doc["id"], i);
        EXPECT_EQ(doc["body"]["s"], kSid);
        EXPECT_EQ(doc["body"]["uu"], "call-uuid");
        EXPECT_EQ(doc["body"]["u"], "1001");
    }
    EXPECT_EQ(batch[0]["doc"]["body"]["d"],
              json::parse(R"([{"XR":100.0,"Xa":-1.0,"Xv":-1.0,"u":5},{"XR":-2.0,"Xa":-2.0,"Xv":-2.0,"u":6},)"
                          R"({"XR":-1.0,"Xa":0.0,"Xv":0.0,"u":7}])"));
    const auto& status = batch[1]["doc"]["body"]["d"];
    EXPECT_EQ(status["score"], json::parse(R"({"average":81,"max":83,"min":80})"));
    EXPECT_EQ(status["RTT"], json::parse(R"({"average":115,"max":130,"min":100})"));
    EXPECT_EQ(status["nwr"], 75);
    EXPECT_EQ(batch[2]["doc"]["body"]["d"]["total"], json::parse(R"({"average":40.0,"max":50.0,"median":0.0,"min":30.0})"));
    EXPECT_EQ(batch[3]["doc"]["body"]["d"]["time_usage"],
              json::parse(R"({"average":0.0,"max":0.0,"median":0.0,"min":0.0})"));

    // The next batch 60 ticks later: no CPU or GPU samples, so types 1 and 3.
    ticks(59);
    EXPECT_EQ(port_->sent(), 4u);
    ticks(1);
    const auto next = received(6);
    EXPECT_EQ(next[4]["doc"]["type"], 1);
    EXPECT_EQ(next[5]["doc"]["type"], 3);
    EXPECT_EQ(next[5]["doc"]["id"], 5);
    EXPECT_EQ(next[5]["doc"]["body"]["d"]["nwr"], 0);  // no sample since the last report
}

// Stopped, the report holds its count at 60 and sends the batch on the
// first tick after the next start.
TEST_F(RealTimeReportTest, CountCarriesAcrossStopAndStart) {
    ticks(100);  // never started: nothing, and no socket
    EXPECT_FALSE(port_);
    report_->start(kSid);
    ticks(1);
    ASSERT_TRUE(port_);
    EXPECT_EQ(port_->sent(), 2u);
    received(2);

    ticks(30);
    report_->stop();
    ticks(29);
    report_->start(kSid);
    auto second = port_;
    ticks(1);
    EXPECT_EQ(second->sent(), 2u);
    received(4);
}

TEST_F(RealTimeReportTest, CallDataReportAndCompression) {
    q_->setBeginTimeToJoinSessionIndicators(1000);
    q_->setCostTimeToJoinSessionIndicators(1650);
    report_->sendCallData();  // stopped: nothing
    report_->start(kSid);
    report_->sendCallData();
    const auto r = received(1);
    EXPECT_EQ(r[0]["doc"]["type"], 2);
    EXPECT_EQ(r[0]["doc"]["body"]["r"], true);
    EXPECT_EQ(r[0]["doc"]["body"]["c"], 650);
    EXPECT_EQ(r[0]["doc"]["body"]["t"], r[0]["doc"]["ts"]);

    // A text too short to shrink still goes out as a whole stream.
    report_->send("{}");
    const auto all = service_->realtimeReports(2, kWaitMs);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["doc"], json::object());
}

TEST_F(RealTimeReportTest, Replies) {
    LogCapture log;
    report_->start(kSid);
    ASSERT_TRUE(service_->realtimeScript(json::array({{{"status", 0}},
                                                      {{"raw", "not json \x01 %s"}},
                                                      {{"from_other_port", true}, {"status", 0}},
                                                      {{"status", 1}}})));
    for (int i = 0; i < 4; ++i) report_->sendCallData();
    received(4);
    EXPECT_TRUE(eventuallyLogged(log, "real time report fail. id:0"));
    EXPECT_TRUE(eventuallyLogged(log, "cannot parse result to json."));
    EXPECT_TRUE(eventuallyLogged(log, "resp:not json \\x01 %s"));  // escaped, never a format
    EXPECT_TRUE(eventuallyLogged(log, "reply from an unexpected sender ignored"));
    EXPECT_FALSE(log.contains("real time report fail. id:2"));  // the stranger's answer was not read
    EXPECT_FALSE(log.contains("real time report fail. id:3"));
}

// A report given no socket factory of its own, as in a call: reports leave
// through the kit's own socket and its replies are read.
TEST_F(RealTimeReportTest, TheKitsOwnSocketCarriesReportsAndReplies) {
    LogCapture log;
    report_->setPortFactoryForTesting(nullptr);
    ASSERT_TRUE(service_->realtimeScript(json::array({{{"status", 0}}})));
    report_->start(kSid);
    ticks(61);
    report_->sendCallData();
    const auto all = received(3);
    std::vector<int> types;
    for (const auto& r : all) types.push_back(r["doc"]["type"]);
    EXPECT_EQ(types, (std::vector<int>{1, 3, 2}));
    EXPECT_TRUE(eventuallyLogged(log, "real time report fail. id:0"));
    EXPECT_FALSE(port_);
}

// Only a numeric IPv4 address with a port is taken; anything else leaves
// the endpoint as it was and is never looked up.
TEST_F(RealTimeReportTest, ServerAddress) {
    ASSERT_EQ(report_->setServerAddr("127.0.0.2:9000"), 0);
    const auto kept = report_->serverEndpointForTesting();
    EXPECT_EQ(kept.address().to_string(), "127.0.0.2");
    EXPECT_EQ(kept.port(), 9000);
    for (const char* text : {"report.example:9000", "localhost:9000", "no colon", "127.0.0.1:", "127.0.0.1:abc",
                             "127.0.0.1:70000", "127.0.0.1:0", "0.0.0.0:9000", "::1:9000", "127.0.0.1 :9000"}) {
        EXPECT_EQ(report_->setServerAddr(text), -1) << text;
        EXPECT_EQ(report_->serverEndpointForTesting(), kept) << text;
    }
}

}  // namespace
}  // namespace vrltest
