// The bounded reply reader on whole replies, delivered in small pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "VRLSdwan/Http/corbalith/VRLHttpLocation.h"
#include "VRLSdwan/Http/corbalith/VRLHttpReplyReader.h"

namespace {

// Plays the part of a socket: a call hands out at most piece_ bytes, and 0 once the text is used
// up, which the reader has to take as the end of the stream.
class StringSource : public VRLHttpByteSource {
public:
    StringSource(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    long readSome(char* buf, size_t n) override {
        // The smallest of the three sizes wins. With 12 bytes left, a piece of 7 and a larger
        // buffer, successive calls return 7, 5 and then 0.
        const size_t take = std::min({n, piece_, bytes_.size() - pos_});
        std::copy(bytes_.begin() + static_cast<long>(pos_), bytes_.begin() + static_cast<long>(pos_ + take), buf);
        pos_ += take;
        return static_cast<long>(take);
    }

private:
    std::string bytes_;
    size_t piece_;
    size_t pos_ = 0;
};

// Compresses the text in one go. The windowBits value also picks the wrapper zlib writes around
// the data, so the same helper makes both gzip and zlib bodies.
std::string compress(const std::string& text, int windowBits) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so the single Z_FINISH call below has room to
    // complete the stream. The string is cut to total_out afterwards, since the unused tail would
    // otherwise be sent as part of the body.
    std::string out(deflateBound(&zs, text.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Adding 16 to the window bits makes zlib write a gzip header and trailer. Without it the result
// has the zlib wrapper, which is what HTTP calls the deflate coding.
constexpr int kGzipWindow = 15 + 16;
constexpr int kZlibWindow = 15;

TEST(VRLHttpReplyReaderTest, RepliesAreReadOrRefusedWhole) {
    const std::string gz = compress(std::string(3000, 'z'), kGzipWindow);
    const std::string zl = compress("deflated", kZlibWindow);
    // A run of one character shrinks to a tiny fraction of its length, so the compressed body
    // stays well inside the body limit and it is the 100000 inflated bytes that break the bound of
    // 65536.
    const std::string bomb = compress(std::string(100000, '0'), kGzipWindow);
    struct Case {
        const char* name;
        std::string reply;
        int status;  // 0: refused
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
        {"bare line ends", "HTTP/1.0 404 Not Found\nContent-Length: 2\n\nno", 404, "no"},
        {"no reason", "HTTP/1.1 204\r\n\r\n", 204, ""},
        {"to the end", "HTTP/1.1 200 OK\r\n\r\nuntil close", 200, "until close"},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n", 200,
         "hello!"},
        {"interim replies", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nL: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\nok",
         200, "ok"},
        {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                     "\r\n\r\n" + gz,
         200, std::string(3000, 'z')},
        {"deflate", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + zl, 200, "deflated"},
        {"inflates past the bound", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + bomb, 0, ""},
        {"cut gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz.substr(0, gz.size() / 2), 0, ""},
        {"unknown coding", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\nxx", 0, ""},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", 0, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 0, ""},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, ""},
        {"length past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0, ""},
        {"body past the bound", "HTTP/1.1 200 OK\r\n\r\n" + std::string(70000, 'b'), 0, ""},
        {"chunk past the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", 0, ""},
        {"chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 0, ""},
        {"no status code", "HTTP/1.1 OK\r\n\r\n", 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, ""},
        {"status line past the bound", "HTTP/1.1 200 " + std::string(2000, 'A') + "\r\n\r\n", 0, ""},
        {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", 0, ""},
        {"header without colon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", 0, ""},
        {"empty stream", "", 0, ""},
        {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0, ""},
    };
    // Both bounds are set to 65536 so that the oversized rows, 70000 plain bytes and 100000
    // inflated ones, go past them by a clear margin. The other limits keep their defaults.
    VRLHttpLimits limits;
    limits.maxBodyBytes = 65536;
    limits.maxInflatedBytes = 65536;
    // Pieces of one byte split every line end, chunk size and compressed block across reads, 7
    // makes the cuts fall at uneven places, and 65536 delivers the short replies in one call. The
    // outcome must not depend on the cuts.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
        for (const auto& c : cases) {
            StringSource src(c.reply, piece);
            VRLHttpReplyReader reader(src, limits);
            VRLHttpReply reply;
            const bool ok = reader.read(false, reply);
            // A refused reply is turned into status 0, so one column of the table covers both
            // outcomes and a status left behind by a failed read is not looked at.
            EXPECT_EQ(ok ? reply.status : 0, c.status) << c.name << " piece " << piece << ": " << reader.why();
            // The reason text is empty exactly when the read succeeded; a refusal has to explain
            // itself.
            EXPECT_EQ(reader.why().empty(), ok) << c.name;
            if (ok) {
                EXPECT_EQ(reply.body, c.body) << c.name;
            }
        }
    }
}

// Each limit is tried at its edge and one past it: three headers pass where four are refused, and
// one interim reply before the final 200 passes where two are refused.
TEST(VRLHttpReplyReaderTest, HeaderCountAndInterimRepliesAreBounded) {
    VRLHttpLimits limits;
    limits.maxHeaderCount = 3;
    limits.maxInterimReplies = 1;
    struct Case {
        std::string reply;
        bool ok;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", false},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        StringSource src(c.reply, 5);
        VRLHttpReplyReader reader(src, limits);
        VRLHttpReply reply;
        EXPECT_EQ(reader.read(true, reply), c.ok) << c.reply;
    }
}

// A location that starts with a slash keeps the scheme, host and port of the request it answers.
// An absolute one brings its own and takes 443 or 80 when it names no port. Ports 0 and 65536 lie
// just outside the accepted range, and an empty or signed port is refused rather than replaced by
// the default.
TEST(VRLHttpLocationTest, LocationsResolveAndPortsMustBeWellFormed) {
    const VRLHttpLocation from{true, "api.test", 8443, "/a"};
    struct Case {
        const char* location;
        bool ok;
        VRLHttpLocation to;
    } cases[] = {
        {"/b?c=d", true, {true, "api.test", 8443, "/b?c=d"}},
        {"https://other.test/x", true, {true, "other.test", 443, "/x"}},
        {"http://other.test", true, {false, "other.test", 80, "/"}},
        {"HTTPS://[::1]:9000/v", true, {true, "::1", 9000, "/v"}},
        {"https://api.test:8443?q", true, {true, "api.test", 8443, "/?q"}},
        {"https://api.test:84x3/", false, {}},
        {"https://api.test:0/", false, {}},
        {"https://api.test:65536/", false, {}},
        {"https://api.test:/", false, {}},
        {"https://api.test:+80/", false, {}},
        {"https://user@api.test/", false, {}},
        {"ftp://api.test/", false, {}},
        {"//api.test/", false, {}},
        {"relative", false, {}},
        {"/a\r\nX: y", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        VRLHttpLocation to;
        ASSERT_EQ(VRLHttpLocation::parse(c.location, from, to), c.ok) << c.location;
        // A refused location has no target worth comparing.
        if (!c.ok) continue;
        EXPECT_EQ(to.tls, c.to.tls) << c.location;
        EXPECT_EQ(to.host, c.to.host) << c.location;
        EXPECT_EQ(to.port, c.to.port) << c.location;
        EXPECT_EQ(to.path, c.to.path) << c.location;
    }
    // The origin is scheme, host and port. The host is compared without regard to case and the
    // path plays no part, so this pair matches, while a different port or scheme alone is enough
    // to break the match below.
    EXPECT_TRUE(from.sameOrigin({true, "API.test", 8443, "/z"}));
    EXPECT_FALSE(from.sameOrigin({true, "api.test", 443, "/a"}));
    EXPECT_FALSE(from.sameOrigin({false, "api.test", 8443, "/a"}));
    httplib::Headers h{{"atoken", "t"}, {"signature", "s"}, {"Cookie", "c"}, {"Accept", "*/*"}};
    // Token, signature and cookie are removed, and a header that identifies nobody stays.
    VRLHttpLocation::dropCredentials(h);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.begin()->first, "Accept");
}

}  // namespace
