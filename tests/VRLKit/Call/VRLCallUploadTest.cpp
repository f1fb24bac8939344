// The call-data uploads that follow the call's state changes, checked against
// the loopback test service's REST role: the start report when the call
// connects, the end report when it is over, the frame data once the clean-up
// has stopped the engines. A call that never connected uploads nothing, and
// a manager that only starts up asks for no upload at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "tests/VRLKit/Call/CallManagerTestKit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::CallFixture;
using calltest::kPeer;
using calltest::kSelf;
using calltest::kSid;
using nlohmann::json;

constexpr const char* kAppId = "call-upload";
constexpr const char* kSecret = "call-upload-secret";
constexpr const char* kCallDataPath = "/clientlogfilemgr/report/callData";
constexpr const char* kFrameDataPath = "/clientlogfilemgr/report/frameData";
constexpr int kWaitMs = 20000;
// What the manager logs each time it hands a call-data report to the
// collector, and what the collector logs when it builds one to post.
constexpr const char* kHandedOver = "post calldata";
constexpr const char* kBuilt = "pre upload calldata report is ";

class CallUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& certs = vrltest::TestCertificates::shared();
        vrltest::trustTestCa(certs);
        service_ = std::make_unique<vrltest::TestService>(certs.serverCert(), certs.serverKey());
        ASSERT_TRUE(service_->ok()) << service_->error();
        ASSERT_TRUE(service_->restConfig({{"apps", {{kAppId, kSecret}}}}));
        saved_ = VRLHttpSettings::current();
        auto s = saved_;
        s.liveServerPort = service_->restPort();
        VRLHttpSettings::set(s);
    }
    void TearDown() override {
        VRLHttpSettings::set(saved_);
        vrltest::clearTestCa();
    }

    // A manager whose facade sends its REST requests to the service.
    std::unique_ptr<CallFixture> makeCall() {
        VRLOption option(kAppId, kSecret);
        option.env = "127.0.0.1:" + std::to_string(service_->restPort());
        auto f = std::make_unique<CallFixture>(true, kSelf, nullptr, option);
        f->manager->registerSignalHandler();
        return f;
    }

    // The service's requests on `path`, after waiting for `count` of them.
    std::vector<json> requestsOn(const std::string& path, size_t count) {
        std::vector<json> out;
        vrl::test::waitUntil(
            [&] {
                out.clear();
                for (const auto& r : service_->restRequests()) {
                    if (r.value("path", "") == path) out.push_back(r);
                }
                return out.size() >= count;
            },
            std::chrono::milliseconds(kWaitMs));
        for (const auto& r : out) EXPECT_EQ(r.value("errors", json::array()), json::array()) << r.dump(2);
        return out;
    }

    static json reportOf(const json& request) { return json::parse(request["body"].get<std::string>()).at(0); }

    static bool collectorIdle(CallFixture& f) {
        return VRLCallManagerTestPeer::quality(*f.manager)->whenQueueIdle().wait_for(
                   std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    }

    std::unique_ptr<vrltest::TestService> service_;
    VRLHttpSettings saved_;
};

// Both directions of a connected call: one start report when it connects,
// one end report and one frame-data post when it is over, all for the same
// call; nothing else reaches the service.
TEST_F(CallUploadTest, ConnectedCallUploadsStartEndAndFrameDataOnce) {
    struct Case {
        const char* name;
        int media;
        std::vector<std::string> connect;
        std::string end;
    };
    const Case cases[] = {
        {"outgoing audio, hung up here", 1, {"invite", "recv_sid_created", "recv_accept"}, "end"},
        {"incoming video, ended by the peer", 2, {"recv_invite", "accept"}, "recv_end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service_->restClear());
        auto f = makeCall();
        f->prepareCall(1, c.media);
        vrltest::LogCapture log;
        for (const auto& e : c.connect) ASSERT_TRUE(f->fire(e)) << e;
        ASSERT_EQ(f->manager->currentCallState(), "InCall");

        const auto start = requestsOn(kCallDataPath, 1);
        ASSERT_EQ(start.size(), 1u);
        const json begin = reportOf(start[0]);
        EXPECT_EQ(begin["report_position"], "start");
        EXPECT_EQ(begin["condition"]["sessionid"], kSid);
        EXPECT_EQ(begin["condition"]["uid"], std::to_string(kSelf));

        // The audio engine's frame log of the peer, as it reports it while
        // the call runs.
        VRLCallManagerTestPeer::quality(*f->manager)->reportAudioSeqs(kPeer, "1,2,3");
        ASSERT_TRUE(f->fire(c.end));
        f->waitIdleAndClean();
        ASSERT_TRUE(collectorIdle(*f));

        const auto all = requestsOn(kCallDataPath, 2);
        ASSERT_EQ(all.size(), 2u);
        const json end = reportOf(all[1]);
        EXPECT_EQ(end["report_position"], "end");
        EXPECT_EQ(end["condition"]["uuid"], begin["condition"]["uuid"]);
        EXPECT_EQ(end["condition"]["sessionid"], kSid);
        const auto frames = requestsOn(kFrameDataPath, 1);
        ASSERT_EQ(frames.size(), 1u);
        const json doc = json::parse(frames[0]["body"].get<std::string>());
        ASSERT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc[0]["session_id"], kSid);
        EXPECT_EQ(doc[0]["audio"][0]["uid"], std::to_string(kPeer));

        // Handed over and built exactly twice: nothing more is on its way.
        EXPECT_EQ(log.count(kHandedOver), 2u);
        EXPECT_EQ(log.count(std::string(kBuilt) + "begin"), 1u);
        EXPECT_EQ(log.count(std::string(kBuilt) + "end"), 1u);
        EXPECT_EQ(log.count("callmanager call clean finish"), 1u);
        // The accepted frame data is not kept for a later post.
        EXPECT_TRUE(vrl::test::waitUntil(
            [&] { return VRLCallManagerTestPeer::quality(*f->manager)->frameDataDocumentsForTesting().empty(); }));
    }
}

// Calls that end before they connect: the return to Idle hands the end
// report over as after any call, but without a session there is nothing to
// post, and no clean-up runs to post frame data. A manager that was only
// made and registered asks for nothing.
TEST_F(CallUploadTest, CallsThatNeverConnectUploadNothing) {
    struct Case {
        const char* name;
        int mode;
        std::vector<std::string> events;
        size_t handedOver;
    };
    const Case cases[] = {
        {"made and registered only", 1, {}, 0},
        {"outgoing, cancelled", 1, {"invite", "cancel"}, 1},
        {"outgoing, rejected", 1, {"invite", "recv_sid_created", "recv_reject"}, 1},
        {"outgoing multiparty, unanswered", 2, {"invite", "timeout_calling"}, 1},
        {"incoming, rejected", 1, {"recv_invite", "reject"}, 1},
        {"incoming, cancelled by the caller", 1, {"recv_invite", "recv_cancel"}, 1},
        {"incoming, unanswered", 1, {"recv_invite", "timeout_called"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service_->restClear());
        vrltest::LogCapture log;
        auto f = makeCall();
        f->prepareCall(c.mode, 1);
        for (const auto& e : c.events) ASSERT_TRUE(f->fire(e)) << e;
        EXPECT_EQ(f->manager->currentCallState(), "Idle");
        f->waitIdleAndClean();
        ASSERT_TRUE(collectorIdle(*f));
        EXPECT_EQ(log.count(kHandedOver), c.handedOver);
        EXPECT_EQ(log.count(kBuilt), 0u);
        EXPECT_FALSE(log.contains("callmanager call clean finish"));
        for (const auto& r : service_->restRequests()) {
            EXPECT_NE(r.value("path", ""), kCallDataPath);
            EXPECT_NE(r.value("path", ""), kFrameDataPath);
        }
    }
}

// The owner lets the kit go as soon as the call has ended, its clean-up
// still pending: the teardown waits for the clean-up and for the uploads it
// hands over, so none of them is left running while the process exits.
TEST_F(CallUploadTest, TeardownRightAfterTheCallWaitsForItsUploads) {
    auto f = makeCall();
    f->prepareCall(1, 1);
    vrltest::LogCapture log;
    for (const char* e : {"invite", "recv_sid_created", "recv_accept"}) ASSERT_TRUE(f->fire(e)) << e;
    VRLCallManagerTestPeer::quality(*f->manager)->reportAudioSeqs(kPeer, "4,5,6");
    ASSERT_TRUE(f->fire("end"));
    f->manager->destory();
    // Nothing is waited for here: destory() has done so.
    EXPECT_EQ(f->manager->currentCallState(), "");
    EXPECT_TRUE(log.contains("callmanager call clean finish"));
    EXPECT_TRUE(log.contains(std::string(kBuilt) + "end"));
    EXPECT_FALSE(log.contains("teardown still running"));
    EXPECT_EQ(requestsOn(kFrameDataPath, 1).size(), 1u);
    EXPECT_EQ(requestsOn(kCallDataPath, 2).size(), 2u);
}

}  // namespace
