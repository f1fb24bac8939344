#pragma once
// Reads one HTTP/1.x reply from a byte source within VRLHttpLimits: status
// line, headers (skipping 1xx interim replies), then the body framed by
// chunks, a Content-Length or the end of the stream, inflated when it comes
// gzip or deflate encoded. Nothing is read or kept beyond a bound, and no
// step recurses or backtracks, so a hostile reply costs at most the bounds.

#include <httplib.h>

#include <cstddef>
#include <string>

#include "VRLSdwan/Http/corbalith/VRLHttpLimits.h"

// Where reply bytes come from.
class VRLHttpByteSource {
public:
    virtual ~VRLHttpByteSource() = default;
    // Up to `size` bytes into `buf`: the count read, 0 at the end of the
    // stream, or -1 on failure (including a time-out).
    virtual long readSome(char* buf, size_t size) = 0;
};

struct VRLHttpReply {
    int status = 0;
    httplib::Headers headers;
    std::string body;
};

class VRLHttpReplyReader {
public:
    VRLHttpReplyReader(VRLHttpByteSource& source, const VRLHttpLimits& limits);
    ~VRLHttpReplyReader();
    VRLHttpReplyReader(const VRLHttpReplyReader&) = delete;
    VRLHttpReplyReader& operator=(const VRLHttpReplyReader&) = delete;

    // Reads the reply to a request; `noBody` for a HEAD request. False when
    // the source failed or the reply is malformed or passes a bound; why()
    // then says which.
    bool read(bool noBody, VRLHttpReply& reply);
    const std::string& why() const { return why_; }

private:
    class BodySink;

    bool fail(const std::string& reason);
    bool fill();
    bool readLine(size_t maxBytes, const char* what, std::string& line);
    bool readStatus(int& status);
    bool readHeaders(httplib::Headers& headers);
    bool readBody(const httplib::Headers& headers, BodySink& sink);
    bool readChunked(BodySink& sink);
    bool readCounted(size_t length, BodySink& sink);
    bool readToEnd(BodySink& sink);

    VRLHttpByteSource& source_;
    const VRLHttpLimits limits_;
    static constexpr size_t kBufferBytes = 16 * 1024;
    char buffer_[kBufferBytes];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool ended_ = false;
    size_t headerCount_ = 0;
    size_t headerBytes_ = 0;
    std::string why_;
};
