#pragma once
// Shared pieces of the HTTP layer's tests: every test process runs in a
// network namespace of its own, trusts the test CA and starts from default
// settings.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/VRLSdwan/Http/HttpTestServer.h"
#include "VRLSdwan/Http/corbalith/HttpException.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestNetNamespace.h"

namespace vrltest {

// The code an HttpException carries, or kNoException.
constexpr int kNoException = -999;
inline int codeOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const HttpException& e) {
        return e.code;
    }
    return kNoException;
}

class HttpTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)";
        VRLHttpSettings::set(VRLHttpSettings{});
        trustTestCa(TestCertificates::shared());
    }
    void TearDown() override { VRLHttpSettings::set(VRLHttpSettings{}); }

    static HttpServerOptions tlsServer(const std::string& routes) {
        HttpServerOptions o;
        o.cert = TestCertificates::shared().serverCert();
        o.key = TestCertificates::shared().serverKey();
        o.routesJson = routes;
        return o;
    }
    static HttpServerOptions plainServer(const std::string& routes) {
        HttpServerOptions o;
        o.routesJson = routes;
        return o;
    }
};

}  // namespace vrltest
