#pragma once
// Bounds on one HTTP reply. A server, or anyone on the path of a plain
// request, decides every byte of a reply; the reader refuses a reply that
// passes any of these, and the request then fails with the read-failure
// code (4).

#include <cstddef>

struct VRLHttpLimits {
    // "HTTP/1.1 200 OK" and a reason phrase.
    size_t maxStatusLine = 1024;
    // One header line, and one chunk-size line.
    size_t maxHeaderLine = 8 * 1024;
    // Header lines of the whole exchange (interim replies and trailers too).
    size_t maxHeaderCount = 100;
    size_t maxHeaderBytes = 64 * 1024;
    // "100 Continue" and other 1xx replies before the final one.
    size_t maxInterimReplies = 4;
    // Body bytes as they arrive (after removing chunk framing).
    size_t maxBodyBytes = 4 * 1024 * 1024;
    // Body bytes after undoing gzip or deflate.
    size_t maxInflatedBytes = 4 * 1024 * 1024;
};
