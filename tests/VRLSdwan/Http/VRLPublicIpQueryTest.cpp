// The device facts' public address asked through the kit's HTTPS client of a
// loopback service that trusts the test CA: only an address is accepted.
#include <string>

#include "tests/VRLSdwan/Http/HttpTestCommon.h"
#include "VRLSdwan/Http/corbalith/VRLPublicIpQuery.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"

namespace {

using namespace vrltest;

// Points the process-wide public address setting at a loopback service and checks after each test
// that no query is left behind.
class PublicIpQueryTest : public HttpTestBase {
protected:
    // The check has to follow the base class's cleanup: before it, a query set by the test would
    // still answer.
    void TearDown() override {
        HttpTestBase::TearDown();  // clears the setting, and with it the query
        EXPECT_EQ(VRLDeviceInfo::sharedInst().get_ip_info(), "");
    }
    static void pointAt(int port) {
        VRLHttpSettings s = VRLHttpSettings::current();  // keeps the test CA
        s.publicIpQuery = {"127.0.0.1", port};
        VRLHttpSettings::set(s);
    }
};

TEST_F(PublicIpQueryTest, OffUntilTheSettingNamesAService) {
    EXPECT_EQ(VRLHttpSettings::current().publicIpQuery.host, "");
    EXPECT_EQ(VRLDeviceInfo::sharedInst().get_ip_info(), "");
}

// One line end after the address is tolerated, but markup, a second address or trailing text make
// the whole answer empty. The 404 row carries a valid address, which shows that the status counts
// as well as the body.
TEST_F(PublicIpQueryTest, OnlyAnAddressIsTakenAsTheAnswer) {
    const struct {
        const char* route;
        const char* expected;
    } cases[] = {
        {R"({"/ip": {"status": 200, "body": "198.51.100.7\n"}})", "198.51.100.7"},
        {R"({"/ip": {"status": 200, "body": "2001:db8::17"}})", "2001:db8::17"},
        {R"({"/ip": {"status": 200, "body": "<html>198.51.100.7</html>\n"}})", ""},
        {R"({"/ip": {"status": 200, "body": "198.51.100.7\n203.0.113.9\n"}})", ""},
        {R"({"/ip": {"status": 200, "body": "198.51.100.7; reboot"}})", ""},
        {R"({"/ip": {"status": 200, "body": ""}})", ""},
        {R"({"/ip": {"status": 404, "body": "198.51.100.7"}})", ""},
    };
    for (const auto& c : cases) {
        HttpTestServer srv(tlsServer(c.route));
        pointAt(srv.port());
        EXPECT_EQ(VRLDeviceInfo::sharedInst().get_ip_info(), c.expected) << c.route;
        const auto seen = srv.requests();
        // One lookup makes one request, even when the answer is rejected.
        ASSERT_EQ(seen.size(), 1u) << c.route;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(seen[0].rfind("GET /ip ", 0), 0u) << seen[0];
    }
}

TEST_F(PublicIpQueryTest, AnApplicationsOwnQueryStaysUntilTheSettingChanges) {
    int calls = 0;
    // The callback holds a reference to the local counter, so it must be replaced before the test
    // returns. Pointing the setting at the service below does that.
    VRLDeviceInfo::sharedInst().setPublicIpQuery("https://app.invalid/ip", [&calls](const std::string&) {
        ++calls;
        return std::string("192.0.2.1");
    });
    VRLHttpSettings::set(VRLHttpSettings::current());  // unchanged setting: the application's query stays
    EXPECT_EQ(VRLDeviceInfo::sharedInst().get_ip_info(), "192.0.2.1");
    EXPECT_EQ(calls, 1);

    HttpTestServer srv(tlsServer(R"({"/ip": {"status": 200, "body": "203.0.113.5\n"}})"));
    pointAt(srv.port());
    EXPECT_EQ(VRLDeviceInfo::sharedInst().get_ip_info(), "203.0.113.5");
    // The count stays at 1 because the service's query has taken the place of the callback.
    EXPECT_EQ(calls, 1);
}

// The check takes the text as it stands: a blank or line end on either side makes it false, so a
// caller has to trim first.
TEST(PublicIpAddressText, NumericAddressesOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"::1", true},        {"2001:db8::17", true}, {"::ffff:192.0.2.1", true},
        {"", false},         {"1.2.3", false},     {" 1.2.3.4", false},    {"1.2.3.4 ", false},
        {"host.test", false}, {"1.2.3.256", false}, {"1.2.3.4\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vrl::isIpAddressText(c.first), c.second) << c.first;
}

}  // namespace
