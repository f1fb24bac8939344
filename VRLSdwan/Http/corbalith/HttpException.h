#pragma once
// The one exception of the HTTP layer: a code and nothing else.
//
//   0        no response, and the HTTP library reported no error
//   1..11    no response; the library's error: 1 unspecified, 2 connection
//            (socket, connect, every name-resolution failure), 3 bind,
//            4 read failed or timed out, 5 write failed or timed out,
//            6 too many redirects, 7 cancelled, 8 TLS connection or
//            handshake, 9 loading certificates, 10 server verification
//            (chain or host name), 11 bad multipart boundary characters
//   15       the upload buffer could not be allocated
//   100..    a response arrived with this HTTP status, which is not 200

#include <cstdint>

class HttpException {
public:
    explicit HttpException(int32_t c) noexcept : code(c) {}

    int32_t code;
};
