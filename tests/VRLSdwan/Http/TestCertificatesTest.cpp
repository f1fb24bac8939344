// The certificate fixture checked by the openssl CLI itself: the chains and
// names the HTTPS tests rely on must hold (or fail) for an outside verifier.
#include <gtest/gtest.h>

#include "tests/support/TestCertificates.h"
#include "tests/support/TestProcess.h"

namespace {

using vrltest::TestCertificates;

// Runs the openssl command on one CA file and one leaf, adding whatever name or address checks the
// caller passes, and hands back the command's result. The first test walks a table of fixed
// leaves, some meant to pass and some to be refused; the second issues a new leaf and tries names
// inside and outside its list.
int verify(const std::string& ca, const std::string& leaf, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"openssl", "verify", "-CAfile", ca, "-purpose", "sslserver"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(leaf);
    return vrltest::runCommand(argv);
}

TEST(TestCertificatesTest, ChainsAndNamesHoldForOpensslVerify) {
    const auto& c = TestCertificates::shared();
    struct Case {
        const char* what;
        std::string ca;
        std::string leaf;
        std::vector<std::string> extra;
        bool ok;
    } cases[] = {
        {"server by ip", c.caCert(), c.serverCert(), {"-verify_ip", "127.0.0.1"}, true},
        {"server by ipv6", c.caCert(), c.serverCert(), {"-verify_ip", "::1"}, true},
        {"server by name", c.caCert(), c.serverCert(), {"-verify_hostname", "localhost"}, true},
        {"other name for 127.0.0.1", c.caCert(), c.otherNameCert(), {"-verify_ip", "127.0.0.1"}, false},
        {"other name by its name", c.caCert(), c.otherNameCert(), {"-verify_hostname", TestCertificates::kOtherName}, true},
        {"untrusted against test CA", c.caCert(), c.untrustedCert(), {}, false},
        {"untrusted against its own CA", c.untrustedCaCert(), c.untrustedCert(), {"-verify_ip", "127.0.0.1"}, true},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(verify(k.ca, k.leaf, k.extra) == 0, k.ok) << k.what;
    }
}

TEST(TestCertificatesTest, IssuedLeafCoversItsNames) {
    const auto& c = TestCertificates::shared();
    auto leaf = c.issue("fallback", {"api.test.invalid", "127.0.0.2"});
    EXPECT_EQ(verify(c.caCert(), leaf.cert, {"-verify_hostname", "api.test.invalid"}), 0);
    EXPECT_EQ(verify(c.caCert(), leaf.cert, {"-verify_ip", "127.0.0.2"}), 0);
    // The same CA and leaf passed twice above, so this refusal comes from the name: localhost is
    // not in the issued list.
    EXPECT_NE(verify(c.caCert(), leaf.cert, {"-verify_hostname", "localhost"}), 0);
}

}  // namespace
