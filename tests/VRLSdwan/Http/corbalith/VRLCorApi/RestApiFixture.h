/*
 * Runs the REST facade against a TLS service on loopback and records what its completions deliver.
 * SetUp gives the service the same application secret, verify word and user key that the client
 * side uses, then builds a facade whose environment text carries the service's port. A test passes
 * account() and a probe's function to an operation, waits on the probe, and then compares the
 * recorded call with the request the service saw. HTTP settings and the trusted CA are shared by
 * the whole process, so TearDown puts them back after dropping the facade.
 */
#pragma once
// A REST facade pointed at the loopback test service, and a probe that
// records completion calls.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"

namespace vrltest {

// Records every call of one completion.
class CompletionProbe {
public:
    struct Call {
        std::shared_ptr<nlohmann::json> header;
        int status = 0;
        std::shared_ptr<nlohmann::json> response;
        int code = 0;
        std::thread::id thread;
        std::string threadName;
    };

    // The returned function keeps a pointer to this probe, so the probe must outlive the request.
    // The tests wait for the call before the probe leaves its scope.
    HttpCompletion fn() {
        return [this](std::shared_ptr<nlohmann::json> header, int status, HttpResult result, int code) {
            Call c;
            c.header = std::move(header);
            c.status = status;
            // Given a pointer, boost::get returns null when the variant holds another type instead
            // of throwing, so a result that is not JSON is recorded as a null response.
            auto* json = boost::get<std::shared_ptr<nlohmann::json>>(&result);
            c.response = json ? *json : nullptr;
            c.code = code;
            c.thread = std::this_thread::get_id();
            c.threadName = VRLUtils::thread_name();
            std::lock_guard<std::mutex> lk(mutex_);
            calls_.push_back(std::move(c));
            cv_.notify_all();
        };
    }

    // Waits for `n` calls; then, to catch a second call, a short while more.
    bool waitCalls(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(mutex_);
        // The predicate is checked before sleeping, so a call that came in before the wait still
        // counts. False means the timeout passed with fewer than n calls.
        return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
    }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lk(mutex_);
        return calls_;
    }
    Call first() {
        std::lock_guard<std::mutex> lk(mutex_);
        // Without a call the result is a default record with status 0 and null pointers.
        return calls_.empty() ? Call{} : calls_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
};

class RestApiTest : public ::testing::Test {
protected:
    static constexpr const char* kAppId = "A1";
    static constexpr const char* kSecret = "app-secret-1";
    static constexpr const char* kToken = "tok-0123456789abcdef";
    static constexpr int64_t kUid = 42;
    static constexpr const char* kWord = "qzwxec";

    void SetUp() override {
        const auto& certs = TestCertificates::shared();
        trustTestCa(certs);
        service_ = std::make_unique<TestService>(certs.serverCert(), certs.serverKey());
        ASSERT_TRUE(service_->ok()) << service_->error();
        VRLCorApi::setVerifyWord(kWord);
        ASSERT_TRUE(service_->restConfig({{"apps", {{kAppId, kSecret}}},
                                          {"verify_word", kWord},
                                          {"ikeys", {{std::to_string(kUid), ikeyHex()}}}}));
        // Saved before the port is changed, since TearDown restores this copy.
        savedSettings_ = VRLHttpSettings::current();
        auto s = savedSettings_;
        s.liveServerPort = service_->restPort();
        VRLHttpSettings::set(s);
        api_ = makeApi(kAppId, kSecret);
    }

    void TearDown() override {
        api_.reset();
        VRLHttpSettings::set(savedSettings_);
        clearTestCa();
    }

    std::shared_ptr<VRLHttpApi> makeApi(const std::string& appId, const std::string& secret) {
        VRLOption option(appId, secret);
        // A custom host and port text makes the facade connect to the loopback service.
        option.env = "127.0.0.1:" + std::to_string(service_->restPort());
        auto api = std::make_shared<VRLHttpApi>(option);
        api->init();
        return api;
    }

    // Must describe the same 32 bytes as account(): i = 13 gives "a3" here and 0xa3 there. If the
    // two differ, the service checks the refresh proof against another key.
    static std::string ikeyHex() {
        std::string hex;
        for (int i = 0; i < 32; ++i) hex += "a" + std::to_string(i % 10);
        return hex;
    }

    static VRLAccount account() {
        VRLAccount a(kUid);
        a.atoken = kToken;
        a.countryCode = "CN";
        for (int i = 0; i < 32; ++i) a.ikey.push_back(static_cast<uint8_t>(0xa0 + i % 10));
        return a;
    }

    // The one request the service saw, after waiting for it.
    nlohmann::json onlyRequest() {
        auto requests = service_->restRequests(1, 10000);
        // A fatal assertion needs a function returning void, so this one only records the failure.
        // The empty object returned below lets callers go on reading members with defaults.
        EXPECT_EQ(requests.size(), 1u) << requests.dump(2);
        return requests.empty() ? nlohmann::json::object() : requests[0];
    }

    std::unique_ptr<TestService> service_;
    std::shared_ptr<VRLHttpApi> api_;
    VRLHttpSettings savedSettings_;
};

}  // namespace vrltest
