#pragma once
// Certificates for TLS tests, made at test time with the openssl CLI.
//
// One set holds:
//   - a test CA ("ca"): the root the kit is told to trust during a test;
//   - "server": a leaf from the test CA for 127.0.0.1, ::1 and localhost;
//   - "other": a leaf from the test CA for other.test.invalid only, so a
//     server presenting it on 127.0.0.1 fails the host-name check;
//   - "untrusted": a leaf for 127.0.0.1, ::1 and localhost issued by a second
//     CA ("rogue-ca") that nobody trusts;
// and issue() makes further leaves from the test CA for any names (a test of
// the name-resolution fallback wants one for a name the system cannot resolve).
// Keys are EC P-256; every file is PEM; leaves carry serverAuth usage and the
// names as subjectAltName entries (IP literals become IP entries).
//
// The kit trusts only its built-in roots. A test adds the test CA through the
// HTTP client's setting, never by switching verification off:
//
//   const auto& certs = vrltest::TestCertificates::shared();
//   vrltest::trustTestCa(certs);          // VRLHttpSettings::extraRootCaFile
//   // start a server with certs.serverCert() / certs.serverKey() on 127.0.0.1
//
// For a Python server: ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
//   .load_cert_chain(certs.serverCert(), certs.serverKey()).
// For curl or Python clients: --cacert certs.caCert() / cafile=certs.caCert().

#include <string>
#include <vector>

namespace vrltest {

class TestCertificates {
public:
    struct Leaf {
        std::string cert;  // PEM certificate path
        std::string key;   // PEM private key path (unencrypted)
    };

    // Host names every "server" and "untrusted" leaf covers.
    static const std::vector<std::string>& loopbackNames();
    // The only name of the "other" leaf.
    static constexpr const char* kOtherName = "other.test.invalid";

    // Makes a fresh set in `dir` (a directory path, created when missing;
    // with or without a trailing "/"). Throws std::runtime_error with the
    // openssl output when a step fails.
    explicit TestCertificates(const std::string& dir);

    // One set per process, made on first use in a temporary directory that
    // is removed at exit. Safe to call from several threads.
    static const TestCertificates& shared();

    const std::string& dir() const { return dir_; }
    const std::string& caCert() const { return ca_.cert; }
    const std::string& caKey() const { return ca_.key; }
    const std::string& serverCert() const { return server_.cert; }
    const std::string& serverKey() const { return server_.key; }
    const std::string& otherNameCert() const { return other_.cert; }
    const std::string& otherNameKey() const { return other_.key; }
    const std::string& untrustedCert() const { return untrusted_.cert; }
    const std::string& untrustedKey() const { return untrusted_.key; }
    const std::string& untrustedCaCert() const { return rogueCa_.cert; }

    // Issues another leaf from the test CA for `names` (DNS names or IP
    // literals), stored as <baseName>.pem and <baseName>.key in dir().
    // Throws std::runtime_error on failure.
    Leaf issue(const std::string& baseName, const std::vector<std::string>& names) const;

private:
    static Leaf makeCa(const std::string& dir, const std::string& baseName, const std::string& commonName);
    static Leaf makeLeaf(const std::string& dir, const Leaf& ca, const std::string& baseName,
                         const std::vector<std::string>& names);

    std::string dir_;
    Leaf ca_;
    Leaf rogueCa_;
    Leaf server_;
    Leaf other_;
    Leaf untrusted_;
};

// Makes the kit's HTTP client trust `certs`' CA besides its built-in roots
// (sets VRLHttpSettings::extraRootCaFile). clearTestCa() removes it again.
void trustTestCa(const TestCertificates& certs);
void clearTestCa();

}  // namespace vrltest
