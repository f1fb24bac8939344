/*
 * Lets a test drive a collector's uploads and look at the requests that reached a loopback REST
 * service. SetUp() starts the service first, because both the process-wide HTTP settings and the
 * facade's env need its port, then makes the facade and the collector. A test describes or ends a
 * call, which queues work on the collector, and reads the outcome with requests(). TearDown() lets
 * the queue drain before it drops the collector and the facade and puts the settings back.
 */
#pragma once
// A collector beside the loopback test service's REST role, with a REST
// facade pointed at it and a data directory of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tests/VRLKit/CallQuality/QualityTestSupport.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestService.h"

namespace vrltest {

constexpr const char* kQualityAppId = "A1";
constexpr const char* kQualitySecret = "app-secret-1";
constexpr const char* kCallDataPath = "/clientlogfilemgr/report/callData";
constexpr const char* kFrameDataPath = "/clientlogfilemgr/report/frameData";
constexpr int64_t kLocal = 1001;
constexpr int64_t kPeer = 2002;
constexpr int kWaitMs = 20000;

// Polls `done` until it holds or the wait runs out.
inline bool eventually(const std::function<bool()>& done) {
    // The deadline is looked at only after done() has failed, so done() runs at least once, and a
    // condition that comes true during the last 5 ms sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class QualityRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        startDispatch();
        const auto& certs = TestCertificates::shared();
        trustTestCa(certs);
        service_ = std::make_unique<TestService>(certs.serverCert(), certs.serverKey());
        ASSERT_TRUE(service_->ok()) << service_->error();
        ASSERT_TRUE(service_->restConfig({{"apps", {{kQualityAppId, kQualitySecret}}}}));
        // Taken before the port is changed, so that TearDown() can hand the next test the settings
        // this one found.
        saved_ = VRLHttpSettings::current();
        auto s = saved_;
        s.liveServerPort = service_->restPort();
        VRLHttpSettings::set(s);
        VRLOption option(kQualityAppId, kQualitySecret);
        option.env = "127.0.0.1:" + std::to_string(service_->restPort());
        api_ = std::make_shared<VRLHttpApi>(option);
        api_->init();
        q_ = std::make_shared<VRLCallQuality>();
        q_->setDeviceInfoForTesting(device_);
        q_->setDataDirectory(dir_.path());
        account_.atoken = "tok-0123456789abcdef";
    }
    void TearDown() override {
        // gtest runs TearDown() even after a fatal failure in SetUp(), so q_ may still be null
        // here.
        if (q_) {
            EXPECT_TRUE(waitIdle(*q_));
        }
        q_.reset();
        api_.reset();
        VRLHttpSettings::set(saved_);
        clearTestCa();
    }

    // Describes a call with a session id and one member, as the call manager
    // would before a report.
    void describeCall(int64_t sid, const std::string& uuid) {
        q_->setToCallDescript(kQualityAppId, "CN", kLocal, kLocal, 100, 1, 0);
        q_->setUuid(uuid);
        q_->setSidToCallDescript(sid);
        auto members = std::make_shared<std::unordered_map<int64_t, int32_t>>();
        (*members)[kPeer] = 1;
        q_->reportActiveParticipants(members, kLocal);
    }

    // Describes the call itself, so a test need not call describeCall() first. The ASSERTs inside
    // leave only this function: after a timeout the test body carries on unless it checks for a
    // fatal failure.
    void endCall(int64_t sid, const std::string& uuid) {
        describeCall(sid, uuid);
        q_->setEndTimeToCallDescript();
        q_->reportCallDataToServer(api_, account_, false);
        // The report task posts the clear behind itself: wait for both.
        ASSERT_TRUE(waitIdle(*q_));
        ASSERT_TRUE(waitIdle(*q_));
    }

    nlohmann::json requests(size_t n) {
        auto all = service_->restRequests(n, kWaitMs);
        // A request without an "errors" entry passes like one with an empty list; a failed check
        // is recorded, and the requests are still returned.
        for (const auto& r : all) EXPECT_EQ(r.value("errors", nlohmann::json::array()), nlohmann::json::array()) << r.dump(2);
        return all;
    }

    std::string file() const { return q_->callDataPath(kLocal); }

    FixedDevice device_;
    TestDataDir dir_;
    std::unique_ptr<TestService> service_;
    std::shared_ptr<VRLHttpApi> api_;
    std::shared_ptr<VRLCallQuality> q_;
    VRLAccount account_{kLocal};
    VRLHttpSettings saved_;
};

}  // namespace vrltest
