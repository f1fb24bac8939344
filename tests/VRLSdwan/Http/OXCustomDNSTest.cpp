// The name-resolution fallback against DNS-over-HTTPS (JSON) and HTTP-DNS
// servers on loopback, inside the test's own network namespace, so names
// like api.test.invalid fail in the system resolver without asking anyone.
#include <algorithm>
#include <set>
#include <thread>

#include "tests/VRLSdwan/Http/HttpTestCommon.h"
#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"
#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace vrltest;
using Corbalith::queryDns;
using Strings = std::vector<std::string>;

constexpr const char* kApiHost = "api.test.invalid";
constexpr const char* kProbeHost = "probe.test.invalid";
constexpr const char* kAccount = "100001";
constexpr int64_t kHourMs = 3600 * 1000;
constexpr int kPatientMs = 20000;

std::string cloudPath(const std::string& host) { return std::string("/") + kAccount + "/d?host=" + host; }

bool has(const Strings& requests, const std::string& needle) {
    return std::any_of(requests.begin(), requests.end(),
                       [&](const std::string& r) { return r.find(needle) != std::string::npos; });
}

class OXCustomDNSTest : public HttpTestBase {
protected:
    void SetUp() override {
        HttpTestBase::SetUp();
        if (IsSkipped()) return;
        Corbalith::resetForTesting();
    }
    void TearDown() override {
        Corbalith::resetForTesting();
        HttpTestBase::TearDown();
    }

    // One TLS server plays every source; its certificate also covers the
    // unresolvable names, so it can be the target they resolve to.
    std::unique_ptr<HttpTestServer> startSources(const std::string& routes) {
        static const auto leaf =
            TestCertificates::shared().issue("dns-sources", {"127.0.0.1", "localhost", kApiHost, kProbeHost});
        HttpServerOptions o;
        o.cert = leaf.cert;
        o.key = leaf.key;
        o.routesJson = routes;
        return std::make_unique<HttpTestServer>(o);
    }

    static void useSources(int port, bool withProbe = false) {
        auto s = VRLHttpSettings::current();
        s.dohResolverA = {"127.0.0.1", port};
        s.dohResolverB = {"127.0.0.1", port};
        s.httpDnsHttps = {"127.0.0.1", port};
        s.httpDnsAccount = kAccount;
        if (withProbe) s.probeSite = {kProbeHost, port};
        // No case waits for a time-out; long limits keep a loaded machine
        // from turning a slow answer into a failed source.
        s.dohConnectMs = s.httpDnsConnectMs = s.probeConnectMs = kPatientMs;
        s.dohIoMs = s.httpDnsIoMs = s.probeIoMs = kPatientMs;
        VRLHttpSettings::set(s);
    }
};

std::string dohAnswer(const std::string& records) { return R"({"Status": 0, "Answer": [)" + records + "]}"; }

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

TEST_F(OXCustomDNSTest, AtHomeOnlyTheCloudServiceIsAskedAndItsAnswerReachesTheHost) {
    const std::string cloud = R"({"ips": ["127.0.0.1"], "ttl": 60})";
    auto srv = startSources(R"({")" + cloudPath(kApiHost) + R"(": {"body": )" + jsonText(cloud) +
                            R"(}, "/echo": {"kind": "echo"}})");
    useSources(srv->port());
    // The client asks the fallback because the system cannot resolve the name;
    // Host header, SNI and the name check keep the real name.
    auto body = VRLHttpClient::getIns_()->get(kApiHost, srv->port(), "/echo", {}, kPatientMs, kPatientMs);
    EXPECT_NE(body.find(std::string(kApiHost) + ":" + std::to_string(srv->port())), std::string::npos) << body;
    auto reqs = srv->requests();
    EXPECT_TRUE(has(reqs, cloudPath(kApiHost)));
    EXPECT_FALSE(has(reqs, "/dns-query"));
    EXPECT_FALSE(has(reqs, "/resolve"));
}

TEST_F(OXCustomDNSTest, AbroadTheResolversComeFirstAndOnlyAnAnswerWithAnAddressEndsTheChain) {
    // One server plays every source; each case asks about its own name.
    auto doh = [](const char* prefix, const std::string& host, const std::string& answer) {
        return "\"" + std::string(prefix) + host + "\": " + answer;
    };
    const std::string a = "/dns-query?name=";
    const std::string b = "/resolve?name=";
    const std::string routes =
        "{" + doh(a.c_str(), "one.test.invalid",
                  R"({"body": )" + jsonText(dohAnswer(R"({"type": 1, "data": "127.0.0.5", "TTL": 30})")) + "}") +
        ", " + doh(a.c_str(), "two.test.invalid", R"({"status": 500})") + ", " +
        doh(b.c_str(), "two.test.invalid",
            R"({"body": )" +
                jsonText(dohAnswer(R"({"type": 28, "data": "::1", "TTL": 30}, {"type": 1, "data": "127.0.0.6"})")) +
                "}") +
        ", " +
        doh(a.c_str(), "cname.test.invalid",
            R"({"body": )" + jsonText(dohAnswer(R"({"type": 5, "data": "x.test.", "TTL": 30})")) + "}") +
        ", " + doh(a.c_str(), "four.test.invalid", R"({"body": "not json"})") + ", " +
        doh(b.c_str(), "four.test.invalid", R"({"body": "{\"Status\": 2}"})") + ", \"" +
        cloudPath("four.test.invalid") + R"(": {"body": "{\"ips\": [\"127.0.0.7\"], \"ttl\": 1}"}})";
    auto srv = startSources(routes);
    useSources(srv->port());
    Corbalith::setOverSeaForTesting(true);
    auto s = VRLHttpSettings::current();
    s.fixedAddresses["cname.test.invalid"] = {{"10.0.0.1"}, {"127.0.0.9"}};
    VRLHttpSettings::set(s);
    struct Case {
        const char* host;
        Strings expected;
        bool askedB;
        bool askedCloud;
    } cases[] = {
        {"one.test.invalid", {"127.0.0.5"}, false, false},           // A answers
        {"two.test.invalid", {"::1", "127.0.0.6"}, true, false},     // A fails, B answers
        {"cname.test.invalid", {"127.0.0.9"}, true, true},           // only a CNAME: the others, then the fixed list
        {"four.test.invalid", {"127.0.0.7"}, true, true},            // both fail, the cloud answers
    };
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_EQ(queryDns(c.host, -2), c.expected) << c.host;
        auto reqs = srv->requests();
        EXPECT_TRUE(has(reqs, a + c.host)) << c.host;
        EXPECT_EQ(has(reqs, b + c.host), c.askedB) << c.host;
        EXPECT_EQ(has(reqs, cloudPath(c.host)), c.askedCloud) << c.host;
        if (std::string(c.host) == "cname.test.invalid") {
            EXPECT_TRUE(logs.contains("Cannot find any valid answer from")) << c.host;
        }
    }
}

// A caller that gives up on a name at its deadline (the SOCKS5 proxy's
// lookup) is not kept waiting past it: no source is asked after it, and a
// source answering later is not waited for, nor the next one asked.
TEST_F(OXCustomDNSTest, NoSourceIsAskedOrWaitedForPastTheCallersDeadline) {
    constexpr int kAnswerDelaySeconds = 2;
    constexpr int64_t kShortMs = 300;
    const std::string a = "/dns-query?name=";
    const std::string b = "/resolve?name=";
    const char* hosts[] = {"passed.test.invalid", "short.test.invalid", "long.test.invalid"};
    std::string routes = "{";
    for (const char* host : hosts) {
        routes += "\"" + a + host + R"(": {"delay": )" + std::to_string(kAnswerDelaySeconds) + R"(, "body": )" +
                  jsonText(dohAnswer(R"({"type": 1, "data": "127.0.0.5", "TTL": 30})")) + "}, ";
        routes += "\"" + b + host + R"(": {"body": )" +
                  jsonText(dohAnswer(R"({"type": 1, "data": "127.0.0.6", "TTL": 30})")) + "}, ";
    }
    routes += R"("/unused": {"status": 404}})";
    auto srv = startSources(routes);
    useSources(srv->port());
    Corbalith::setOverSeaForTesting(true);
    struct Case {
        const char* host;
        // From the call, on the kit's clock.
        int64_t deadlineInMs;
        Strings expected;
        bool askedA;
    };
    const Case cases[] = {
        {hosts[0], -1, {}, false},
        {hosts[1], kShortMs, {}, true},
        {hosts[2], kPatientMs, {"127.0.0.5"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(queryDns(c.host, -2, vrl::KitClock::steadyMs() + c.deadlineInMs), c.expected);
        const auto reqs = srv->requests();
        // A request sent just before the deadline may not have reached the
        // server: only a source that must not be asked is checked.
        if (!c.askedA) {
            EXPECT_FALSE(has(reqs, a + c.host));
        }
        EXPECT_FALSE(has(reqs, b + c.host)) << "the next source was asked past the deadline";
    }
}

TEST_F(OXCustomDNSTest, CloudAnswersAreCachedForAtLeastAnHourAndExpire) {
    vrl::ScopedManualClock clock;
    auto srv = startSources(R"({")" + cloudPath("short.test.invalid") +
                            R"(": {"body": "{\"ips\": [\"127.0.0.1\"], \"ttl\": 60}"}, ")" +
                            cloudPath("long.test.invalid") +
                            R"(": {"body": "{\"ips\": [\"127.0.0.2\"], \"ttl\": 7200}"}})");
    useSources(srv->port());
    Strings out;
    const int64_t now = vrl::KitClock::steadyMs();
    EXPECT_EQ(queryDns("short.test.invalid", -2), Strings{"127.0.0.1"});
    EXPECT_EQ(Corbalith::get_from_cache("short.test.invalid", out), now + kHourMs);
    EXPECT_EQ(queryDns("long.test.invalid", -2), Strings{"127.0.0.2"});
    EXPECT_EQ(Corbalith::get_from_cache("long.test.invalid", out), now + 2 * kHourMs);
    EXPECT_EQ(srv->requests().size(), 2u);

    // A step of the wall clock changes nothing: expiries are steady time.
    gDeltaOfSteadyAndWallTime().fetch_sub(3 * kHourMs);
    EXPECT_EQ(queryDns("short.test.invalid", -2), Strings{"127.0.0.1"});
    EXPECT_EQ(srv->requests().size(), 2u);
    gDeltaOfSteadyAndWallTime().fetch_add(3 * kHourMs);

    // Fresh: no request. Expired: asked again.
    vrl::KitClock::advanceMsForTesting(kHourMs);
    EXPECT_EQ(queryDns("short.test.invalid", -2), Strings{"127.0.0.1"});
    EXPECT_EQ(srv->requests().size(), 2u);
    vrl::KitClock::advanceMsForTesting(1);
    EXPECT_EQ(queryDns("short.test.invalid", -2), Strings{"127.0.0.1"});
    EXPECT_EQ(srv->requests().size(), 3u);

    // Every source down and the entry expired: its old addresses still serve.
    srv->stop();
    vrl::KitClock::advanceMsForTesting(2 * kHourMs + 1);
    EXPECT_EQ(queryDns("long.test.invalid", -2), Strings{"127.0.0.2"});
}

TEST_F(OXCustomDNSTest, FailuresFallBackToTheFixedListsInTheirOrder) {
    auto srv = startSources(R"({")" + cloudPath("prod-api.test.invalid") + R"(": {"body": "{\"ips\": [], \"ttl\": 60}"},
        ")" + cloudPath("plain.test.invalid") + R"(": {"status": 503}})");
    useSources(srv->port());
    auto s = VRLHttpSettings::current();
    s.fixedAddresses["prod-api.test.invalid"] = {{"127.0.0.3", "127.0.0.2"}, {"127.0.0.4"}};
    VRLHttpSettings::set(s);
    LogCapture logs;
    EXPECT_EQ(queryDns("prod-api.test.invalid", -2), (Strings{"127.0.0.3", "127.0.0.2"}));
    EXPECT_TRUE(logs.contains("No-result for dns query prod-api.test.invalid in aliyun httpdns"));
    EXPECT_EQ(queryDns("other.test.invalid", -2), Strings{});
    Corbalith::setOverSeaForTesting(true);
    EXPECT_EQ(queryDns("prod-api.test.invalid", -2), Strings{"127.0.0.4"});

    // The HTTPS address fails: one of the plain ones answers instead.
    HttpTestServer plain(plainServer(R"({")" + cloudPath("plain.test.invalid") +
                                     R"(": {"body": "{\"ips\": [\"127.0.0.8\", \"evil.example\"], \"ttl\": 5}"}})"));
    s = VRLHttpSettings::current();
    s.httpDnsPlain = {{"127.0.0.1", plain.port()}};
    VRLHttpSettings::set(s);
    Corbalith::setOverSeaForTesting(false);
    EXPECT_EQ(queryDns("plain.test.invalid", -2), Strings{"127.0.0.8"});
    EXPECT_TRUE(logs.contains("failed to using Aliyun https-DNS, error:503"));
}

TEST_F(OXCustomDNSTest, NoSourcesConfiguredMeansNoTrafficAndAConnectionFailure) {
    LogCapture logs;
    EXPECT_EQ(queryDns(kApiHost, -2), Strings{});
    EXPECT_EQ(codeOf([] { VRLHttpClient::getIns_()->get(kApiHost, 443, "/", {}, 1000, 1000); }), 2);
    EXPECT_TRUE(logs.contains("Last Dns query for api.test.invalid failed"));
}

TEST_F(OXCustomDNSTest, InvalidNamesAreNeverSentToAResolver) {
    auto srv = startSources(R"({"*": {"body": "{\"ips\": [\"127.0.0.1\"], \"ttl\": 60}"}})");
    useSources(srv->port());
    Corbalith::setOverSeaForTesting(true);
    const std::string longLabel(64, 'a');
    for (const std::string& bad : {std::string(""), std::string("a b.test"), std::string("x\r\nHost: evil"),
                                   std::string("a.test&name=b"), std::string("-a.test"), std::string("a-.test"),
                                   std::string("a..test"), longLabel + ".test", std::string(254, 'a')}) {
        EXPECT_FALSE(Corbalith::isValidDnsName(bad)) << bad;
        EXPECT_EQ(queryDns(bad.c_str(), -2), Strings{}) << bad;
    }
    for (const std::string& good : {std::string("a.test"), std::string("xn--bcher-kva.test"), std::string("a1-b.c"),
                                    std::string(63, 'a') + ".test"}) {
        EXPECT_TRUE(Corbalith::isValidDnsName(good)) << good;
    }
    EXPECT_TRUE(srv->requests(std::chrono::milliseconds(50)).empty());
}

TEST_F(OXCustomDNSTest, FirstLookupStartsTheProbeAndAnAbroadResultRequeriesTheFirstName) {
    vrl::ScopedManualClock clock;
    const std::string abroadAnswer = dohAnswer(R"({"type": 1, "data": "127.0.0.1", "TTL": 600})");
    auto srv = startSources(R"({"/": {"body": "reachable"}, "/dns-query": {"body": )" + jsonText(abroadAnswer) +
                            R"(}, ")" + cloudPath(kApiHost) + R"(": {"status": 500}})");
    useSources(srv->port(), true);
    LogCapture logs;
    // At home the cloud fails, so nothing is cached...
    EXPECT_EQ(queryDns(kApiHost, -2), Strings{});
    Corbalith::waitForProbesForTesting(20000);
    // ...the probe reaches its site (its own name resolved the abroad way),
    // and the first name is looked up again the abroad way and cached.
    EXPECT_TRUE(Corbalith::isOverSea());
    EXPECT_TRUE(logs.contains("check oversea is 1"));
    EXPECT_TRUE(logs.contains("re-query first custom dns query"));
    auto reqs = srv->requests();
    EXPECT_TRUE(has(reqs, std::string("/dns-query?name=") + kProbeHost));
    EXPECT_FALSE(has(reqs, cloudPath(kProbeHost)));
    EXPECT_TRUE(has(reqs, "GET / host=probe.test.invalid"));
    EXPECT_TRUE(has(reqs, std::string("/dns-query?name=") + kApiHost));
    Strings cached;
    EXPECT_GT(Corbalith::get_from_cache(kApiHost, cached), 0);
    EXPECT_EQ(cached, Strings{"127.0.0.1"});

    // Within the hour no new probe; after it, the next lookup starts one.
    auto probes = [&] {
        auto r = srv->requests();
        return std::count_if(r.begin(), r.end(),
                             [](const std::string& x) { return x.rfind("GET / ", 0) == 0; });
    };
    const auto before = probes();
    queryDns("later.test.invalid", -2);
    Corbalith::waitForProbesForTesting(20000);
    EXPECT_EQ(probes(), before);
    vrl::KitClock::advanceMsForTesting(kHourMs + 1);
    queryDns("later.test.invalid", -2);
    Corbalith::waitForProbesForTesting(20000);
    EXPECT_EQ(probes(), before + 1);
}

TEST_F(OXCustomDNSTest, AnUnreachableProbeSiteMeansHome) {
    auto srv = startSources(R"({"/": {"status": 502}, ")" + cloudPath(kApiHost) +
                            R"(": {"body": "{\"ips\": [\"127.0.0.1\"], \"ttl\": 60}"}})");
    useSources(srv->port());
    auto s = VRLHttpSettings::current();
    s.probeSite = {"127.0.0.1", freeLoopbackPort()};
    VRLHttpSettings::set(s);
    EXPECT_EQ(queryDns(kApiHost, -2), Strings{"127.0.0.1"});
    Corbalith::waitForProbesForTesting(20000);
    EXPECT_FALSE(Corbalith::isOverSea());
    // A site that answers with a redirect-range status was still reached.
    Corbalith::resetForTesting();
    s.probeSite = {"127.0.0.1", srv->port()};
    VRLHttpSettings::set(s);
    EXPECT_FALSE(Corbalith::check_is_oversea());  // 502 is not a sign of reach
}

TEST_F(OXCustomDNSTest, EachRequestPicksOneOfTheFallbackAddressesAtRandom) {
    const auto leaf = TestCertificates::shared().issue("random-pick", {kApiHost});
    const int port = freeLoopbackPort();
    HttpServerOptions a = tlsServer(R"({"*": {"body": "a"}})");
    a.cert = leaf.cert;
    a.key = leaf.key;
    a.port = port;
    HttpServerOptions b = a;
    b.bind = "127.0.0.2";
    b.routesJson = R"({"*": {"body": "b"}})";
    HttpTestServer sa(a), sb(b);
    auto dns = startSources(R"({")" + cloudPath(kApiHost) +
                            R"(": {"body": "{\"ips\": [\"127.0.0.1\", \"127.0.0.2\"], \"ttl\": 60}"}})");
    useSources(dns->port());
    std::set<std::string> answers;
    for (int i = 0; i < 16 && answers.size() < 2; ++i) {
        answers.insert(VRLHttpClient::getIns_()->get(kApiHost, port, "/", {}, kPatientMs, kPatientMs));
    }
    EXPECT_EQ(answers, (std::set<std::string>{"a", "b"}));
}

}  // namespace

namespace {

TEST_F(OXCustomDNSTest, AnswersPastTheResolverBoundOrNestedDeepAreRefusedAndTheNextSourceAsked) {
    const std::string big(VRLHttpSettings{}.maxDnsReplyBytes + 1, ' ');
    // (Routes travel as one argument of the server's command line, so the
    // deep case stays short; a million levels are read in the answer test.)
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    const std::string ok = dohAnswer(R"({"type": 1, "data": "127.0.0.8", "TTL": 30})");
    const std::string routes = R"({"/dns-query?name=big.test.invalid": {"body": )" + jsonText(big + ok) +
                               R"(}, "/resolve?name=big.test.invalid": {"body": )" + jsonText(ok) +
                               R"(}, "/dns-query?name=deep.test.invalid": {"body": ")" + deep +
                               R"("}, "/resolve?name=deep.test.invalid": {"body": )" + jsonText(ok) + "}}";
    auto srv = startSources(routes);
    useSources(srv->port());
    Corbalith::setOverSeaForTesting(true);
    for (const char* host : {"big.test.invalid", "deep.test.invalid"}) {
        LogCapture logs;
        EXPECT_EQ(queryDns(host, -2), Strings{"127.0.0.8"}) << host;
        EXPECT_TRUE(has(srv->requests(), std::string("/resolve?name=") + host)) << host;
    }
}

}  // namespace
