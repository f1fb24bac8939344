/*
 * Parses one HTTP/1.x reply by pulling bytes through a single fixed buffer: fill() refills it,
 * readLine() and the body readers consume it, and whatever one step leaves over is the next step's
 * input. Body bytes pass through a BodySink, which counts and inflates them straight into the
 * reply. Errors travel as a false return, with the first reason kept in why_. The header counters,
 * the end flag and that reason belong to the reader and are not reset by read(), so they carry
 * over from one call to the next.
 */
#include "VRLSdwan/Http/corbalith/VRLHttpReplyReader.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFirstInterim = 100;
constexpr int kFirstFinal = 200;
constexpr int kNoContent = 204;
constexpr int kNotModified = 304;
constexpr int kLastStatus = 999;
// zlib window bits: 15 with 32 added detects a zlib or gzip header.
constexpr int kZlibOrGzipWindow = 15 + 32;
constexpr size_t kInflateStep = 16 * 1024;
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
// "\r\n" after a line's bytes.
constexpr size_t kLineEndBytes = 2;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Compares whole comma-separated items, ignoring case and surrounding blanks: "gzip, chunked"
// holds "chunked", while "xchunked" does not.
bool containsToken(const std::string& list, const char* token) {
    const size_t n = strlen(token);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = trim(list.substr(start, comma - start));
        if (item.size() == n && strncasecmp(item.c_str(), token, n) == 0) return true;
        start = comma + 1;
    }
    return false;
}

// A decimal length without sign, spaces or overflow.
bool parseLength(const std::string& text, size_t& out) {
    if (text.empty()) return false;
    size_t v = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        const size_t d = static_cast<size_t>(c - '0');
        // Tested before multiplying, because size_t wraps silently: if v is at most (SIZE_MAX - d)
        // / 10, then v * 10 + d still fits.
        if (v > (SIZE_MAX - d) / kDecimalBase) return false;
        v = v * kDecimalBase + d;
    }
    out = v;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + kDecimalBase;
    if (c >= 'A' && c <= 'F') return c - 'A' + kDecimalBase;
    return -1;
}

}  // namespace

// Takes body bytes as they arrive, counts them against the wire bound and
// stores them, inflated when the reply is compressed.
class VRLHttpReplyReader::BodySink {
public:
    BodySink(const VRLHttpLimits& limits, std::string& out) : limits_(limits), out_(out) {}
    ~BodySink() {
        // inflating_ is set only after inflateInit2 succeeded, so zlib's state is released exactly
        // when it exists. Copying is deleted below because two sinks would otherwise release the
        // same state.
        if (inflating_) inflateEnd(&zs_);
    }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // False for a coding the kit never asks for.
    bool setCoding(const std::string& coding) {
        // The value is taken as one coding, so a list such as "gzip, deflate" is refused. An empty
        // value or "identity" leaves the sink storing bytes unchanged.
        const std::string c = trim(coding);
        if (c.empty() || strcasecmp(c.c_str(), "identity") == 0) return true;
        if (strcasecmp(c.c_str(), "gzip") != 0 && strcasecmp(c.c_str(), "x-gzip") != 0 &&
            strcasecmp(c.c_str(), "deflate") != 0) {
            why_ = "unsupported content coding";
            return false;
        }
        memset(&zs_, 0, sizeof(zs_));
        if (inflateInit2(&zs_, kZlibOrGzipWindow) != Z_OK) {
            why_ = "inflater set-up failed";
            return false;
        }
        inflating_ = true;
        return true;
    }

    // Room left on the wire.
    size_t wireRoom() const { return limits_.maxBodyBytes - wire_; }

    bool put(const char* data, size_t size) {
        // This bound counts bytes before inflating, and also those after the end of the compressed
        // stream. The inflated size needs its own bound below, since a few kilobytes can expand to
        // megabytes.
        if (size > wireRoom()) {
            why_ = "body larger than " + std::to_string(limits_.maxBodyBytes) + " bytes";
            return false;
        }
        wire_ += size;
        if (!inflating_) {
            out_.append(data, size);
            return true;
        }
        if (streamEnded_) {
            // Bytes after the compressed stream are ignored, as zlib would.
            return true;
        }
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs_.avail_in = static_cast<uInt>(size);
        while (zs_.avail_in > 0 && !streamEnded_) {
            const size_t room = limits_.maxInflatedBytes - out_.size();
            // The one extra byte tells a body that exactly fills the bound from one that passes
            // it. With 10 bytes of room the step is 11: 10 bytes out are accepted, an 11th trips
            // the check below. It also keeps the step above zero, so inflate can always progress.
            const size_t step = std::min(kInflateStep, room + 1);
            const size_t before = out_.size();
            out_.resize(before + step);
            zs_.next_out = reinterpret_cast<Bytef*>(&out_[before]);
            zs_.avail_out = static_cast<uInt>(step);
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            // inflate may fill only part of the step; the unused tail is cut off so that out_
            // holds real output only and its size stays the running total.
            out_.resize(before + (step - zs_.avail_out));
            if (out_.size() > limits_.maxInflatedBytes) {
                why_ = "inflated body larger than " + std::to_string(limits_.maxInflatedBytes) + " bytes";
                return false;
            }
            if (rc == Z_STREAM_END) {
                streamEnded_ = true;
            } else if (rc != Z_OK) {
                why_ = "damaged compressed body";
                return false;
            }
        }
        return true;
    }

    // Catches a compressed stream cut short although the framing looked complete, as when the
    // connection closes early. A compressed reply with no body bytes at all passes as an empty
    // body.
    bool finish() {
        if (inflating_ && !streamEnded_ && wire_ > 0) {
            why_ = "compressed body ends early";
            return false;
        }
        return true;
    }

    const std::string& why() const { return why_; }

private:
    const VRLHttpLimits& limits_;
    std::string& out_;
    size_t wire_ = 0;
    bool inflating_ = false;
    bool streamEnded_ = false;
    z_stream zs_{};
    std::string why_;
};

VRLHttpReplyReader::VRLHttpReplyReader(VRLHttpByteSource& source, const VRLHttpLimits& limits)
    : source_(source), limits_(limits) {}

VRLHttpReplyReader::~VRLHttpReplyReader() = default;

bool VRLHttpReplyReader::fail(const std::string& reason) {
    // Keeping the first reason lets outer steps call fail() again freely: after "read failed or
    // timed out", a later "stream ended inside the body" changes nothing.
    if (why_.empty()) why_ = reason;
    return false;
}

// True means at least one unread byte is in the buffer. False has two meanings, told apart by
// why_: empty for an orderly end of stream, set for a failed read.
bool VRLHttpReplyReader::fill() {
    if (pos_ < len_) return true;
    if (ended_) return false;
    const long n = source_.readSome(buffer_, kBufferBytes);
    if (n < 0) return fail("read failed or timed out");
    if (n == 0) {
        ended_ = true;
        return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
}

bool VRLHttpReplyReader::readLine(size_t maxBytes, const char* what, std::string& line) {
    line.clear();
    for (;;) {
        if (!fill()) return fail(std::string("stream ended inside the ") + what);
        const char* start = buffer_ + pos_;
        const size_t avail = len_ - pos_;
        const void* nl = memchr(start, '\n', avail);
        const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
        // The line ending counts too, so a bound is exact.
        if (line.size() + take > maxBytes + kLineEndBytes) {
            return fail(std::string(what) + " longer than " + std::to_string(maxBytes) + " bytes");
        }
        line.append(start, take);
        pos_ += take;
        if (nl) break;
    }
    // The "\r" is optional, so a bare "\n" also ends a line. The size is then checked again
    // because the test above allows two bytes of line ending: with a bound of 0, "X\n" passes
    // there and fails here.
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maxBytes) return fail(std::string(what) + " longer than " + std::to_string(maxBytes) + " bytes");
    return true;
}

bool VRLHttpReplyReader::readStatus(int& status) {
    std::string line;
    if (!readLine(limits_.maxStatusLine, "status line", line)) return false;
    // "HTTP/1.x DDD[ reason]"
    static const char kPrefix[] = "HTTP/1.";
    constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
    constexpr size_t kCodeAt = kPrefixLen + 2;
    constexpr size_t kCodeDigits = 3;
    // For "HTTP/1.1 200 OK" the minor version is at index 7, the space at 8 and the code at 9 to
    // 11. The size test comes first so that no index runs past the line, and the character after
    // the code must be a space, so "2000" is refused.
    if (line.size() < kCodeAt + kCodeDigits || line.compare(0, kPrefixLen, kPrefix) != 0 ||
        !isDigit(line[kPrefixLen]) || line[kPrefixLen + 1] != ' ' || !isDigit(line[kCodeAt]) ||
        !isDigit(line[kCodeAt + 1]) || !isDigit(line[kCodeAt + 2]) ||
        (line.size() > kCodeAt + kCodeDigits && line[kCodeAt + kCodeDigits] != ' ')) {
        return fail("malformed status line");
    }
    status = 0;
    for (size_t i = 0; i < kCodeDigits; ++i) status = status * kDecimalBase + (line[kCodeAt + i] - '0');
    if (status < kFirstInterim || status > kLastStatus) return fail("malformed status line");
    return true;
}

bool VRLHttpReplyReader::readHeaders(httplib::Headers& headers) {
    std::string line;
    for (;;) {
        if (!readLine(limits_.maxHeaderLine, "header line", line)) return false;
        if (line.empty()) return true;
        // Both counters are members, so interim replies, the final reply and trailers draw on one
        // allowance; local ones would restart for each block.
        if (++headerCount_ > limits_.maxHeaderCount) {
            return fail("more than " + std::to_string(limits_.maxHeaderCount) + " header lines");
        }
        headerBytes_ += line.size() + kLineEndBytes;
        if (headerBytes_ > limits_.maxHeaderBytes) {
            return fail("headers larger than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
        }
        const size_t colon = line.find(':');
        // A leading blank would mark a continuation of the previous line; such folded headers are
        // refused, not joined.
        if (colon == 0 || colon == std::string::npos || line[0] == ' ' || line[0] == '\t') {
            return fail("malformed header line");
        }
        std::string name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos) return fail("malformed header line");
        headers.emplace(std::move(name), trim(line.substr(colon + 1)));
    }
}

bool VRLHttpReplyReader::readCounted(size_t length, BodySink& sink) {
    while (length > 0) {
        if (!fill()) return fail("stream ended inside the body");
        // Never takes more than the length asked for, so bytes after a chunk stay buffered for
        // readLine().
        const size_t take = std::min(length, len_ - pos_);
        if (!sink.put(buffer_ + pos_, take)) return fail(sink.why());
        pos_ += take;
        length -= take;
    }
    return true;
}

bool VRLHttpReplyReader::readToEnd(BodySink& sink) {
    for (;;) {
        // Without a declared length the end of the stream is the normal end of the body; only a
        // failed read has set why_.
        if (!fill()) return why_.empty();
        const size_t take = len_ - pos_;
        if (!sink.put(buffer_ + pos_, take)) return fail(sink.why());
        pos_ += take;
    }
}

bool VRLHttpReplyReader::readChunked(BodySink& sink) {
    std::string line;
    for (;;) {
        if (!readLine(limits_.maxHeaderLine, "chunk size line", line)) return false;
        size_t size = 0;
        size_t digits = 0;
        // Stops at the first character that is not a hex digit, which drops a chunk extension:
        // "1A;x=1" gives 1 * 16 + 10 = 26.
        for (char c : line) {
            const int h = hexValue(c);
            if (h < 0) break;
            if (size > (SIZE_MAX >> 4)) return fail("chunk size overflows");
            size = size * kHexBase + static_cast<size_t>(h);
            ++digits;
        }
        if (digits == 0) return fail("malformed chunk size line");
        if (size == 0) break;
        // Refuses an oversized chunk from its declared size, before any of its data is read.
        if (size > sink.wireRoom()) return fail("body larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
        if (!readCounted(size, sink)) return false;
        // The data must be followed directly by a line ending; a bound of 0 makes any other byte
        // there an error.
        if (!readLine(0, "chunk end", line)) return false;
    }
    // Trailers count against the header bounds.
    httplib::Headers trailers;
    return readHeaders(trailers);
}

bool VRLHttpReplyReader::readBody(const httplib::Headers& headers, BodySink& sink) {
    auto te = headers.find("Transfer-Encoding");
    // Chunked framing takes precedence, and a Content-Length beside it is then not looked at.
    if (te != headers.end() && containsToken(te->second, "chunked")) return readChunked(sink);
    const auto range = headers.equal_range("Content-Length");
    if (range.first != range.second) {
        size_t length = 0;
        for (auto it = range.first; it != range.second; ++it) {
            size_t v = 0;
            // Repeated Content-Length headers pass only if their numbers agree: 5 and 5 is
            // accepted, 5 and 6 fails, because the body's end would be ambiguous.
            if (!parseLength(it->second, v) || (it != range.first && v != length)) {
                return fail("malformed Content-Length");
            }
            length = v;
        }
        if (length > limits_.maxBodyBytes) {
            return fail("Content-Length " + std::to_string(length) + " larger than " +
                        std::to_string(limits_.maxBodyBytes) + " bytes");
        }
        return readCounted(length, sink);
    }
    return readToEnd(sink);
}

bool VRLHttpReplyReader::read(bool noBody, VRLHttpReply& reply) {
    // Clears what the caller passed in. On a later failure the reply may still hold the status,
    // the headers and part of the body, so only a true result makes it usable.
    reply = VRLHttpReply{};
    size_t interim = 0;
    for (;;) {
        int status = 0;
        if (!readStatus(status)) return false;
        httplib::Headers headers;
        if (!readHeaders(headers)) return false;
        if (status < kFirstFinal) {
            // With the default of 4, a fifth interim reply fails. Their headers live in the loop's
            // local variable and are dropped.
            if (++interim > limits_.maxInterimReplies) {
                return fail("more than " + std::to_string(limits_.maxInterimReplies) + " interim replies");
            }
            continue;
        }
        reply.status = status;
        reply.headers = std::move(headers);
        break;
    }
    // These replies carry no body even when they declare a Content-Length; reading on would wait
    // for bytes that never come.
    if (noBody || reply.status == kNoContent || reply.status == kNotModified) return true;
    BodySink sink(limits_, reply.body);
    auto ce = reply.headers.find("Content-Encoding");
    // The coding has to be set before the first body byte, since put() chooses between storing and
    // inflating by it.
    if (ce != reply.headers.end() && !sink.setCoding(ce->second)) return fail(sink.why());
    if (!readBody(reply.headers, sink)) return false;
    if (!sink.finish()) return fail(sink.why());
    return true;
}
