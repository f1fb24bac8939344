/*
 * Builds a small certificate hierarchy on disk by running the openssl command line through
 * runCommand. The constructor creates the directory, then the two self-signed CAs, and only then
 * the leaves, because a leaf is signed with the certificate and key files of its CA. Each step
 * throws when it fails, so a constructed object has all its paths filled in. trustTestCa and
 * clearTestCa stand apart from this: they change one field of the current HTTP settings.
 */
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace vrltest {
namespace {

constexpr const char* kValidDays = "30";
constexpr const char* kCurve = "ec_paramgen_curve:P-256";

// A minimal request configuration, so the machine's openssl.cnf adds nothing.
constexpr const char* kReqConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "[ca_ext]\n"
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n";

// File paths are built as dir + baseName + suffix, so the slash must be there: "/tmp/x" becomes
// "/tmp/x/" and later "/tmp/x/ca.pem". The empty test comes first because back() on an empty
// string is undefined.
std::string withSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// The buffer has the size of an IPv6 address, so the shorter IPv4 result fits too. inet_pton
// returns 1 only for a complete address: "::1" passes, "localhost" does not.
bool isIpLiteral(const std::string& name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The range starts at 1 and keeps the top bit clear, so the serial is a positive 64-bit number.
// The result is "0x" and 16 zero-padded digits, a fixed length that the constructor relies on when
// it cuts its tag out.
std::string serialHex() {
    std::random_device rd;
    std::uniform_int_distribution<uint64_t> dist(1, UINT64_MAX >> 1);
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%016llx", static_cast<unsigned long long>(dist(rd)));
    return buf;
}

// A code of -1 in the message means runCommand got no exit status, for example because openssl
// could not be started.
void run(const std::vector<std::string>& argv) {
    std::string out;
    int rc = runCommand(argv, &out);
    if (rc != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("openssl failed (" + std::to_string(rc) + "): " + cmd + "\n" + out);
    }
}

void writeOrThrow(const std::string& path, const std::string& text) {
    if (!writeFile(path, text)) throw std::runtime_error("cannot write " + path);
}

}  // namespace

const std::vector<std::string>& TestCertificates::loopbackNames() {
    static const std::vector<std::string> names{"127.0.0.1", "::1", "localhost"};
    return names;
}

// One openssl call makes both the key and the self-signed certificate. -extensions picks the
// [ca_ext] section of kReqConfig, which marks the certificate as a CA, and -nodes leaves the key
// unencrypted so that makeLeaf can sign without a passphrase prompt.
TestCertificates::Leaf TestCertificates::makeCa(const std::string& dir, const std::string& baseName,
                                                const std::string& commonName) {
    Leaf ca{dir + baseName + ".pem", dir + baseName + ".key"};
    const std::string cnf = dir + baseName + ".cnf";
    writeOrThrow(cnf, kReqConfig);
    run({"openssl", "req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt",
         kCurve, "-nodes", "-keyout", ca.key, "-out", ca.cert, "-days", kValidDays, "-set_serial",
         serialHex(), "-subj", "/O=VRL tests/CN=" + commonName});
    return ca;
}

// Works in two steps: a new key with a signing request, then the CA's signature over it. Files are
// named after baseName, so issuing again under a name already used in the directory replaces the
// earlier files.
TestCertificates::Leaf TestCertificates::makeLeaf(const std::string& dir, const Leaf& ca,
                                                  const std::string& baseName,
                                                  const std::vector<std::string>& names) {
    if (names.empty()) throw std::invalid_argument("a leaf needs at least one name");
    Leaf leaf{dir + baseName + ".pem", dir + baseName + ".key"};
    const std::string cnf = dir + baseName + ".cnf";
    const std::string csr = dir + baseName + ".csr";
    const std::string ext = dir + baseName + ".ext";
    std::string san;
    int dnsN = 0;
    int ipN = 0;
    for (const auto& n : names) {
        if (!san.empty()) san += ", ";
        san += isIpLiteral(n) ? "IP." + std::to_string(++ipN) + ":" + n : "DNS." + std::to_string(++dnsN) + ":" + n;
    }
    writeOrThrow(cnf, kReqConfig);
    writeOrThrow(ext,
                 "basicConstraints = critical, CA:FALSE\n"
                 "keyUsage = critical, digitalSignature\n"
                 "extendedKeyUsage = serverAuth\n"
                 "subjectKeyIdentifier = hash\n"
                 "authorityKeyIdentifier = keyid\n"
                 "subjectAltName = " + san + "\n");
    run({"openssl", "req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-keyout",
         leaf.key, "-out", csr, "-subj", "/O=VRL tests/CN=" + names.front()});
    // The request supplies the subject and the public key; the extensions, with the names among
    // them, come from the -extfile.
    run({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-set_serial", serialHex(),
         "-days", kValidDays, "-extfile", ext, "-out", leaf.cert});
    return leaf;
}

TestCertificates::TestCertificates(const std::string& dir) : dir_(withSlash(dir)) {
    std::error_code ec;
    // A directory that already exists is no error here.
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw std::runtime_error("cannot create " + dir_ + ": " + ec.message());
    // A distinct CA name per set keeps two sets from shadowing each other.
    const std::string tag = serialHex().substr(2, 8);
    // The tag is the eight digits after "0x": 0x123456789abcdef0 gives "12345678".
    ca_ = makeCa(dir_, "ca", "VRL Test CA " + tag);
    rogueCa_ = makeCa(dir_, "rogue-ca", "VRL Untrusted CA " + tag);
    server_ = makeLeaf(dir_, ca_, "server", loopbackNames());
    other_ = makeLeaf(dir_, ca_, "other", {kOtherName});
    untrusted_ = makeLeaf(dir_, rogueCa_, "untrusted", loopbackNames());
}

TestCertificates::Leaf TestCertificates::issue(const std::string& baseName,
                                               const std::vector<std::string>& names) const {
    return makeLeaf(dir_, ca_, baseName, names);
}

// Holder declares dir before certs because members are initialised in that order and certs needs
// the path. If making the set throws, the static stays uninitialised and the next call tries
// again.
const TestCertificates& TestCertificates::shared() {
    struct Holder {
        TestDataDir dir;
        TestCertificates certs{dir.path()};
    };
    static Holder holder;
    return holder.certs;
}

void trustTestCa(const TestCertificates& certs) {
    // Starts from the current settings so that the other fields keep their values.
    auto s = VRLHttpSettings::current();
    s.extraRootCaFile = certs.caCert();
    VRLHttpSettings::set(s);
}

void clearTestCa() {
    auto s = VRLHttpSettings::current();
    s.extraRootCaFile.clear();
    VRLHttpSettings::set(s);
}

}  // namespace vrltest
