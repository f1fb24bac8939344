#pragma once
// One client connection of the HTTP layer: a TCP socket, TLS on top when
// asked, and reads and writes that each wait at most the I/O time-out and
// never past the request's deadline. A server that trickles bytes, or
// never stops sending, therefore cannot hold a request longer than its
// deadline.

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "VRLSdwan/Http/corbalith/VRLHttpReplyReader.h"

class VRLHttpConnection : public VRLHttpByteSource {
public:
    // `deadlineMs` is on KitClock's steady milliseconds.
    VRLHttpConnection(int64_t deadlineMs, int ioMs);
    ~VRLHttpConnection() override;
    VRLHttpConnection(const VRLHttpConnection&) = delete;
    VRLHttpConnection& operator=(const VRLHttpConnection&) = delete;

    // Connects to each address of `addresses` in turn until one answers.
    // 0, or the error code 2.
    int connectTo(const addrinfo* addresses, int connectMs);
    // TLS handshake verifying the chain against `store` (one reference is
    // taken over) and the certificate's name or address against `host`.
    // 0, or 8 (handshake) or 10 (verification; `verifyResult` says why).
    int startTls(X509_STORE* store, const std::string& host, long& verifyResult);

    // False when the peer stops taking bytes within the time-outs.
    bool writeAll(const char* data, size_t size);
    long readSome(char* buf, size_t size) override;

    // The numeric address connected to ("" before).
    const std::string& peerAddress() const { return peer_; }
    bool timedOut() const { return timedOut_; }

private:
    // Waits for `events` on the socket; false on time-out or error.
    bool waitFor(short events, int capMs);
    // Milliseconds until the deadline, at most `capMs`.
    int remainingMs(int capMs) const;

    int64_t deadlineMs_;
    int ioMs_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string peer_;
    bool timedOut_ = false;
};
