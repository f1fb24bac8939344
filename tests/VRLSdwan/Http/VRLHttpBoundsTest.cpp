// The HTTP client against a hostile server: each misbehaviour ends the
// request with the read-failure code within the whole-request deadline (plus
// a second), without a crash and without growing the process past a bound.
#include <sys/resource.h>

#include <chrono>

#include "HostileHttpServer.h"
#include "HttpTestCommon.h"
#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"
#include "support/LogCapture.h"

namespace {

using namespace vrltest;

constexpr int kDeadlineMs = 3000;
constexpr auto kSlack = std::chrono::seconds(1);
// Each case runs in its own process. The reply bound is 4 MiB on the wire
// and 4 MiB inflated; buffers and the sanitizers' shadow come on top.
constexpr long kMaxGrowthKiB = 64 * 1024;
constexpr int kConnectMs = 10000;
constexpr int kIoMs = 10000;

long peakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

class VRLHttpBoundsTest : public HttpTestBase, public ::testing::WithParamInterface<const char*> {};

TEST_P(VRLHttpBoundsTest, HostileReplyEndsWithReadFailureInTime) {
    HostileHttpServer srv(GetParam());
    auto s = VRLHttpSettings::current();
    s.requestDeadlineMs = kDeadlineMs;
    VRLHttpSettings::set(s);
    auto client = VRLHttpClient::getIns_();
    const long before = peakRssKiB();
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    const int code = codeOf([&] { client->getPlain("127.0.0.1", srv.port(), "/", {}, kConnectMs, kIoMs); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 4);
    EXPECT_LT(took, std::chrono::milliseconds(kDeadlineMs) + kSlack);
    const long growth = peakRssKiB() - before;
    RecordProperty("peak_rss_growth_kib", std::to_string(growth));
    RecordProperty("elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(growth, kMaxGrowthKiB);
    EXPECT_TRUE(logs.contains("refused reply from 127.0.0.1"));
}

// A TLS server that hangs up while a large body is still being sent: the
// write fails the request; the closed socket's SIGPIPE never ends the process.
TEST_F(VRLHttpBoundsTest, ServerHangingUpDuringAnUploadFailsTheRequest) {
    const auto& certs = TestCertificates::shared();
    HostileHttpServer srv("close_early", certs.serverCert(), certs.serverKey());
    const std::string body(8 * 1024 * 1024, 'u');
    const int code = codeOf([&] {
        VRLHttpClient::getIns_()->post("127.0.0.1", srv.port(), "/up", body, nullptr, kConnectMs, kIoMs);
    });
    EXPECT_TRUE(code == 4 || code == 5 || code == 8) << code;
}

INSTANTIATE_TEST_SUITE_P(Cases, VRLHttpBoundsTest,
                         ::testing::Values("long_status", "endless_headers", "endless_line", "huge_length",
                                           "endless_body", "endless_chunks", "trickle", "gzip_bomb",
                                           "endless_continue"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
