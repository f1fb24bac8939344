// The HTTPS client against real servers on loopback (Python's http.server
// with ssl, certificates from the openssl CLI).
#include <openssl/evp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "HttpTestCommon.h"
#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"
#include "support/LogCapture.h"
#include "support/TestDataDir.h"

namespace {

using namespace vrltest;
using nlohmann::json;

// Drives the shared HTTPS client against servers on loopback and checks what a caller gets: a
// body, or an exception whose code is an HTTP status or a small transport error number. A typical
// test describes its server with JSON routes, uses codeOf to turn an exception into an integer,
// then reads the captured log or the server's record of requests to see what really left the
// client. The helpers ahead of the fixture make repeatable payloads and the digests that upload
// replies are compared with. The last test needs no server and races threads for the client
// instance.
std::string sha256Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high half of the byte goes first, so 0xAF becomes "af"; a small byte such as 0x05
        // keeps its leading zero and becomes "05".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xF];
    }
    return out;
}

// The same size and seed give the same bytes on each run, so a failing upload can be repeated. The
// result may hold zero bytes, CR and LF, so handle it by its size and not as a C string.
std::string randomBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 g(seed);
    for (auto& c : s) c = static_cast<char>(g() & 0xFF);
    return s;
}

// Long enough for a loaded machine; no case waits for them to pass.
constexpr int kConnectMs = 15000;
constexpr int kIoMs = 20000;

class VRLHttpClientTest : public HttpTestBase {
protected:
    std::shared_ptr<VRLHttpClient> client() { return VRLHttpClient::getIns_(); }
};

// One table covers both methods because they differ on redirects: GET follows /moved and returns
// the body of /ok, while POST stops and reports 302. An empty 204 counts as a failure with code
// 204, although it is a 2xx status.
TEST_F(VRLHttpClientTest, AnswersMapToBodyOrStatusCode) {
    HttpTestServer srv(tlsServer(R"({
        "/ok": {"status": 200, "body": "hello"},
        "/empty": {"status": 204},
        "/moved": {"status": 302, "headers": {"Location": "/ok"}},
        "/missing": {"status": 404, "body": "nope"},
        "/broken": {"status": 500, "body": "boom"},
        "/odd": {"status": 600, "body": "odd"}})"));
    struct Case {
        bool post;
        const char* path;
        int code;  // kNoException: the body "hello" comes back
        bool logged;
    } cases[] = {
        {false, "/ok", kNoException, false}, {true, "/ok", kNoException, false},
        {false, "/empty", 204, true},        {true, "/empty", 204, true},
        {true, "/moved", 302, true},         {false, "/moved", kNoException, false},
        {false, "/missing", 404, true},      {true, "/broken", 500, true},
        {false, "/odd", 600, false},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps a status line logged by an earlier row, such as the
        // first 204, from satisfying a later one.
        LogCapture logs;
        std::string body;
        int code = codeOf([&] {
            body = c.post ? client()->post("127.0.0.1", srv.port(), c.path, {}, "{}", kConnectMs, kIoMs)
                          : client()->get("127.0.0.1", srv.port(), c.path, {}, kConnectMs, kIoMs);
        });
        EXPECT_EQ(code, c.code) << c.path << (c.post ? " POST" : " GET");
        if (code == kNoException) {
            EXPECT_EQ(body, "hello") << c.path;
        }
        // Status 600 reaches the caller as a code but leaves no such log line, so the expected
        // logging is a column of its own and can't be derived from the code.
        EXPECT_EQ(logs.contains("with status:" + std::to_string(c.code)), c.logged) << c.path;
    }
    LogCapture logs;
    codeOf([&] { client()->get("127.0.0.1", srv.port(), "/missing", {}, kConnectMs, kIoMs); });
    EXPECT_TRUE(logs.contains("http failed 127.0.0.1:" + std::to_string(srv.port()) + "/missing with status:404"));
    EXPECT_TRUE(logs.contains("res body:nope"));
}

TEST_F(VRLHttpClientTest, ServerVerificationFailsWithCode10) {
    const auto& certs = TestCertificates::shared();
    // The three servers differ in certificate and key alone. The catch-all route answers 200, so a
    // client that skipped verification would get a body and no exception.
    auto with = [](const std::string& cert, const std::string& key) {
        HttpServerOptions o;
        o.cert = cert;
        o.key = key;
        o.routesJson = R"({"*": {"status": 200, "body": "reached"}})";
        return o;
    };
    HttpTestServer otherName(with(certs.otherNameCert(), certs.otherNameKey()));
    HttpTestServer unknownCa(with(certs.untrustedCert(), certs.untrustedKey()));
    HttpTestServer good(with(certs.serverCert(), certs.serverKey()));

    LogCapture logs;
    EXPECT_EQ(codeOf([&] { client()->get("127.0.0.1", otherName.port(), "/", {}, kConnectMs, kIoMs); }), 10);
    EXPECT_EQ(codeOf([&] { client()->get("127.0.0.1", unknownCa.port(), "/", {}, kConnectMs, kIoMs); }), 10);
    EXPECT_TRUE(logs.contains("httplib error:10, ssl verify result:20."));  // unable to get local issuer
    // The positive control: the same trust setup accepts a leaf that names the host, so the two
    // refusals above are not a general TLS failure.
    EXPECT_EQ(codeOf([&] { client()->get("localhost", good.port(), "/", {}, kConnectMs, kIoMs); }), kNoException);

    // Trusted by the system's locations but not by the kit: still refused.
    clearTestCa();
    // OpenSSL's default lookup reads this variable, so a client that fell back to the system
    // locations would now accept the server. The test CA has to be cleared first, or the call
    // would succeed through it.
    setenv("SSL_CERT_FILE", certs.caCert().c_str(), 1);
    EXPECT_EQ(codeOf([&] { client()->get("127.0.0.1", good.port(), "/", {}, kConnectMs, kIoMs); }), 10);
    EXPECT_EQ(codeOf([&] { client()->post("127.0.0.1", good.port(), "/", {}, "{}", kConnectMs, kIoMs); }), 10);
    // The environment belongs to the whole process, so the variable is removed before later code
    // can pick it up.
    unsetenv("SSL_CERT_FILE");
    // Verification fails during the handshake, before a request line is written, so the server has
    // nothing on record.
    EXPECT_TRUE(unknownCa.requests(std::chrono::milliseconds(50)).empty());
}

TEST_F(VRLHttpClientTest, ConnectionFailuresAndTimeOutsGiveTheirCodes) {
    // No server is started on this port, so connecting fails with code 2 and no certificate is
    // looked at; the log therefore shows verify result 0.
    const int closedPort = freeLoopbackPort();
    LogCapture logs;
    EXPECT_EQ(codeOf([&] { client()->get("127.0.0.1", closedPort, "/", {}, kConnectMs, kIoMs); }), 2);
    EXPECT_EQ(codeOf([&] { client()->post("127.0.0.1", closedPort, "/", {}, "{}", kConnectMs, kIoMs); }), 2);
    EXPECT_TRUE(logs.contains("with httplib error:2, ssl verify result:0."));

    HttpTestServer silent(tlsServer(R"({"/slow": {"status": 200, "delay": 30}})"));
    // Only the I/O limit is shortened. The connect limit stays at 15000 ms, so code 4 must come
    // from waiting for the reply.
    constexpr int kShortIoMs = 400;
    // Generous: the bound only shows that the configured time-out, not the
    // server, ended the wait.
    constexpr auto kMustEndWithin = std::chrono::milliseconds(kShortIoMs + 10000);
    for (bool post : {false, true}) {
        auto start = std::chrono::steady_clock::now();
        int code = codeOf([&] {
            if (post) {
                client()->post("127.0.0.1", silent.port(), "/slow", {}, "{}", kConnectMs, kShortIoMs);
            } else {
                client()->get("127.0.0.1", silent.port(), "/slow", {}, kConnectMs, kShortIoMs);
            }
        });
        EXPECT_EQ(code, 4) << (post ? "POST" : "GET");
        EXPECT_LT(std::chrono::steady_clock::now() - start, kMustEndWithin);
    }
    // Text that could end the request line or a header is refused unsent.
    EXPECT_EQ(codeOf([&] { client()->get("127.0.0.1", silent.port(), "/x HTTP/1.1\r\nX: y", {}, kConnectMs, kIoMs); }), 1);
    // A CR LF inside a header value would start a second header, here "c: d". It yields code 1,
    // not the connection code 2, and the empty host below is refused in the same way.
    EXPECT_EQ(codeOf([&] { client()->get("127.0.0.1", silent.port(), "/", {{"a", "b\r\nc: d"}}, kConnectMs, kIoMs); }), 1);
    EXPECT_EQ(codeOf([&] { client()->get("", silent.port(), "/", {}, kConnectMs, kIoMs); }), 1);
}

// Plain HTTP depends on method, port and headers together: a GET to 80 or 8080 goes in clear, a
// POST to 80 uses TLS, and a GET with an atoken header uses TLS too. The ports are fixed, so they
// must be free when the test runs.
TEST_F(VRLHttpClientTest, GetToPort80Or8080GoesPlainUnlessItCarriesAToken) {
    HttpServerOptions plain80 = plainServer(R"({"*": {"status": 200, "body": "plain"}})");
    plain80.port = 80;
    HttpServerOptions plain8080 = plain80;
    plain8080.port = 8080;
    const auto& certs = TestCertificates::shared();
    auto leaf = certs.issue("second-loopback", {"127.0.0.2"});
    HttpServerOptions tls80 = tlsServer(R"({"*": {"status": 200, "body": "tls"}})");
    tls80.bind = "127.0.0.2";
    tls80.port = 80;
    tls80.cert = leaf.cert;
    tls80.key = leaf.key;
    HttpTestServer a(plain80), b(plain8080), c(tls80);

    EXPECT_EQ(client()->get("127.0.0.1", 80, "/p", {}, kConnectMs, kIoMs), "plain");
    EXPECT_EQ(client()->get("127.0.0.1", 8080, "/p", {}, kConnectMs, kIoMs), "plain");
    EXPECT_EQ(client()->post("127.0.0.2", 80, "/p", {}, "{}", kConnectMs, kIoMs), "tls");
    // A token never goes out in clear: the request uses TLS, which the plain
    // server cannot speak, and it never sees the token.
    EXPECT_NE(codeOf([&] { client()->get("127.0.0.1", 8080, "/t", {{"atoken", "secret"}}, kConnectMs, kIoMs); }),
              kNoException);
    // Asking for plain HTTP outright with a token throws; it is not switched to TLS.
    EXPECT_THROW(client()->getPlain("127.0.0.1", 8080, "/t", {{"atoken", "secret"}}, kConnectMs, kIoMs),
                 HttpException);
    // Searches whatever the 8080 server recorded, so a token that leaked before either failure
    // above would still be found.
    for (const auto& r : b.requests()) EXPECT_EQ(r.find("secret"), std::string::npos) << r;
}

TEST_F(VRLHttpClientTest, RedirectsCarryCredentialsOnlyWithinTheirOrigin) {
    HttpTestServer other(tlsServer(R"({"/echo": {"kind": "echo"}})"));
    HttpTestServer plain(plainServer(R"({"/echo": {"kind": "echo"}})"));
    const std::string otherPort = std::to_string(other.port());
    // The servers' ports are known only at run time, so they are spliced between raw string
    // pieces. The bad ports aim at parsing slips: stopping at the "x" in /badport would give the
    // other server's real port, and 4294967739 is 2^32 + 443, which cut to 32 bits becomes 443.
    const std::string routes = R"({"/same": {"status": 302, "headers": {"Location": "/echo"}},
        "/cross": {"status": 307, "headers": {"Location": "https://localhost:)" + otherPort + R"(/echo"}},
        "/port": {"status": 307, "headers": {"Location": "https://127.0.0.1:)" + otherPort + R"(/echo"}},
        "/clear": {"status": 301, "headers": {"Location": "http://127.0.0.1:)" + std::to_string(plain.port()) +
                               R"(/echo"}},
        "/badport": {"status": 302, "headers": {"Location": "https://127.0.0.1:)" + otherPort + R"(x/echo"}},
        "/hugeport": {"status": 302, "headers": {"Location": "https://127.0.0.1:4294967739/echo"}},
        "/noport": {"status": 302, "headers": {"Location": "https://127.0.0.1:/echo"}},
        "/loop": {"status": 302, "headers": {"Location": "/loop"}},
        "/echo": {"kind": "echo"}})";
    HttpTestServer first(tlsServer(routes));
    const httplib::Headers creds{{"atoken", "secret"}, {"Signature", "signed"}};
    // The echo route returns the request headers as JSON. The loop order is fixed, so both
    // credentials give "atoken=secret;Signature=signed;" and neither gives an empty string.
    auto seen = [](const std::string& body) {
        auto doc = json::parse(body);
        std::string out;
        for (const char* h : {"atoken", "Signature"}) {
            if (doc["headers"].contains(h)) out += std::string(h) + "=" + doc["headers"][h].get<std::string>() + ";";
        }
        return out;
    };
    struct Case {
        const char* path;
        const char* credentials;
    } cases[] = {
        {"/same", "atoken=secret;Signature=signed;"},
        {"/cross", ""},  // another host
        {"/port", ""},   // the same host on another port
        {"/clear", ""},  // plain http
    };
    for (const auto& c : cases) {
        EXPECT_EQ(seen(client()->get("127.0.0.1", first.port(), c.path, creds, kConnectMs, kIoMs)), c.credentials)
            << c.path;
    }
    // A malformed port is not followed: the redirect's status comes back.
    for (const char* path : {"/badport", "/hugeport", "/noport"}) {
        LogCapture logs;
        EXPECT_EQ(codeOf([&] { client()->get("127.0.0.1", first.port(), path, creds, kConnectMs, kIoMs); }), 302)
            << path;
        EXPECT_TRUE(logs.contains("refused to follow redirect")) << path;
    }
    // Exactly /cross and /port reach this server. A third request would mean that /badport had
    // been followed.
    EXPECT_TRUE(other.requests(std::chrono::milliseconds(50)).size() == 2u);
    // The route redirects to itself, so the client has to give up by its own count; that ends in
    // code 6 and not in a 302.
    EXPECT_EQ(codeOf([&] { client()->get("127.0.0.1", first.port(), "/loop", {}, kConnectMs, kIoMs); }), 6);
}

TEST_F(VRLHttpClientTest, InMemoryMultipartArrivesIntact) {
    HttpTestServer srv(tlsServer(R"({"/up": {"kind": "upload"}})"));
    // The CR LF and the leading dashes look like the start of a multipart boundary, so a part cut
    // at anything but the real boundary would show up as a wrong digest.
    const std::string binary = "line1\r\n--not-a-boundary\r\n" + randomBytes(5000, 7);
    httplib::MultipartFormDataItems items{{"a", "alpha", "", ""},
                                          {"b", binary, "b.bin", "application/octet-stream"}};
    httplib::Headers headers{{"X-Kit", "1"}};
    auto doc = json::parse(client()->post("127.0.0.1", srv.port(), "/up", headers, items, kConnectMs, kIoMs));
    // The client adds to the headers object the caller passed in: it held only X-Kit before the
    // call.
    EXPECT_EQ(headers.count("User-Agent"), 1u);
    ASSERT_TRUE(doc["error"].is_null()) << doc.dump();
    // The length announced must equal the bytes the server read; otherwise it would wait for more
    // or leave some behind.
    EXPECT_EQ(doc["declared"], doc["received"]);
    EXPECT_FALSE(doc["extra"].get<bool>());
    ASSERT_EQ(doc["parts"].size(), 2u);
    EXPECT_EQ(doc["parts"][0]["name"], "a");
    EXPECT_EQ(doc["parts"][0]["sha256"], sha256Hex("alpha"));
    EXPECT_EQ(doc["parts"][1]["filename"], "b.bin");
    EXPECT_EQ(doc["parts"][1]["content_type"], "application/octet-stream");
    EXPECT_EQ(doc["parts"][1]["sha256"], sha256Hex(binary));
}

TEST_F(VRLHttpClientTest, StreamingUploadArrivesByteExactWithItsDeclaredLength) {
    HttpTestServer srv(tlsServer(R"({"/up": {"kind": "upload"}})"));
    TestDataDir dir;
    const size_t chunk = VRLHttpClient::kUploadChunkBytes;
    // The sizes sit on the edges of the chunked read: an empty file, one byte, exactly one chunk,
    // and two full chunks with a remainder of 12345 bytes.
    for (size_t size : {size_t{0}, size_t{1}, chunk, chunk * 2 + 12345}) {
        const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
        const std::string path = dir.file("f" + std::to_string(size));
        ASSERT_TRUE(writeFile(path, bytes));
        httplib::Headers headers;
        // With a file path given, the first item supplies just the name, filename and type. Its
        // content "ignored" is replaced by the file's bytes, and the second item is not sent,
        // hence one part below.
        httplib::MultipartFormDataItems items{{"file", "ignored", "log \"1\".txt", "text/plain"},
                                              {"second", "dropped", "", ""}};
        LogCapture logs;
        auto doc = json::parse(
            client()->post("127.0.0.1", srv.port(), "/up", headers, items, path, kConnectMs, kIoMs));
        ASSERT_TRUE(doc["error"].is_null()) << size << " " << doc.dump();
        EXPECT_EQ(doc["declared"], doc["received"]) << size;
        EXPECT_FALSE(doc["extra"].get<bool>()) << size;
        EXPECT_TRUE(doc["content_type"].get<std::string>().rfind(
                        "multipart/form-data; boundary=--cpp-httplib-multipart-data-", 0) == 0);
        ASSERT_EQ(doc["parts"].size(), 1u) << size;
        const auto& part = doc["parts"][0];
        EXPECT_EQ(part["name"], "file");
        // Raw quotes would end the quoted filename early, so each one is sent as %22.
        EXPECT_EQ(part["filename"], "log %221%22.txt");
        EXPECT_EQ(part["content_type"], "text/plain");
        EXPECT_EQ(part["size"].get<size_t>(), size);
        EXPECT_EQ(part["sha256"], sha256Hex(bytes)) << size;
        EXPECT_TRUE(logs.contains("start - write header"));
        EXPECT_TRUE(logs.contains("end - body size"));
    }
    const auto before = srv.requests().size();
    httplib::Headers headers;
    // An empty item list returns an empty string and sends no request, even though f1 exists from
    // the size 1 round above.
    EXPECT_EQ(client()->post("127.0.0.1", srv.port(), "/up", headers, {}, dir.file("f1"), kConnectMs, kIoMs), "");
    EXPECT_EQ(codeOf([&] {
                  client()->post("127.0.0.1", srv.port(), "/up", headers, {{"file", "", "x", ""}},
                                 dir.file("absent"), kConnectMs, kIoMs);
              }),
              1);
    // Not a regular file: refused at once, nothing sent, nothing blocks.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Opening a FIFO to read normally waits for a writer, and none comes here, so the file type
    // has to be checked without such an open. The directory takes the same route to code 1.
    for (const std::string& path : {dir.path(), dir.file("fifo")}) {
        EXPECT_EQ(codeOf([&] {
                      client()->post("127.0.0.1", srv.port(), "/up", headers, {{"file", "", "x", ""}}, path,
                                     kConnectMs, kIoMs);
                  }),
                  1)
            << path;
    }
    // The count taken before the refused uploads is unchanged, so none of them reached the server,
    // not even as a partial request.
    EXPECT_EQ(srv.requests().size(), before);
}

// This relies on the client not having been built earlier in the process; otherwise the load line
// would be missing from the captured output.
TEST_F(VRLHttpClientTest, ConcurrentFirstUseBuildsOneStore) {
    constexpr int kThreads = 8;
    testing::internal::CaptureStdout();
    // Sized up front so that each thread writes its own slot; growing the vector from several
    // threads would be a data race.
    std::vector<std::shared_ptr<VRLHttpClient>> got(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            got[i] = VRLHttpClient::getIns_();
        });
    }
    // The threads spin until this flag is set, which makes their first calls overlap. Without it,
    // an early thread could finish building before the next one started.
    go = true;
    for (auto& t : threads) t.join();
    const std::string out = testing::internal::GetCapturedStdout();
    for (const auto& c : got) EXPECT_EQ(c, got[0]);
    auto first = out.find("SDK HttpApi loaded ");
    ASSERT_NE(first, std::string::npos) << out;
    // Searching from one past the first match finds a second load line if the store was built
    // twice.
    EXPECT_EQ(out.find("SDK HttpApi loaded ", first + 1), std::string::npos);
    // The number printed straight after the prefix is read with atoi, which stops at the first
    // non-digit; it must be at least 100.
    EXPECT_GE(std::atoi(out.c_str() + first + strlen("SDK HttpApi loaded ")), 100);
}

}  // namespace
