/*
 * Moves one request's bytes over a non-blocking socket, directly or through OpenSSL. The caller
 * runs connectTo first, then startTls if wanted, then writeAll and readSome; once ssl_ is set,
 * both of these go through TLS. Each operation is tried first, and only when it would block does
 * it go to waitFor, which polls the socket and the exit descriptor together. The deadline, the I/O
 * cap and timedOut_ are shared by all steps, so time spent connecting leaves less for the reply.
 */
#include "VRLSdwan/Http/corbalith/VRLHttpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "VRLSdwan/Http/corbalith/VRLHttpExitHook.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/SigpipeHold.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kCodeConnection = 2;
constexpr int kCodeTls = 8;
constexpr int kCodeVerification = 10;

bool isNumeric(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// NI_NUMERICHOST keeps this from starting a reverse name lookup, which could block outside the
// deadline.
std::string numericOf(const sockaddr* sa, socklen_t len) {
    char text[NI_MAXHOST] = {0};
    if (getnameinfo(sa, len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return text;
}

}  // namespace

VRLHttpConnection::VRLHttpConnection(int64_t deadlineMs, int ioMs) : deadlineMs_(deadlineMs), ioMs_(ioMs) {}

// SSL_set_fd leaves the descriptor with this class, so it is closed here, after the TLS objects
// that refer to it.
VRLHttpConnection::~VRLHttpConnection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
}

// With 5000 ms left and a cap of 2000 this gives 2000; with 300 left it gives 300. A passed
// deadline or a negative cap gives 0, which waitFor treats as a time-out.
int VRLHttpConnection::remainingMs(int capMs) const {
    const int64_t left = deadlineMs_ - vrl::KitClock::steadyMs();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(left, std::max(capMs, 0)));
}

bool VRLHttpConnection::waitFor(short events, int capMs) {
    for (;;) {
        const int wait = remainingMs(capMs);
        if (wait <= 0) {
            timedOut_ = true;
            return false;
        }
        // The exit hook's descriptor turns readable when the process begins
        // to exit: the request gives up rather than run into the exit-time
        // clean-up of the TLS library.
        pollfd p[2] = {{fd_, events, 0}, {VRLHttpExitHook::abortFd(), POLLIN, 0}};
        const int rc = poll(p, 2, wait);
        if (rc > 0 && p[1].revents != 0) {
            VRL_LOGW("http request given up: the process is exiting");
            return false;
        }
        // This may also be an error or hang-up on the socket; the caller's next call on it reports
        // which.
        if (rc > 0) return true;
        if (rc == 0) {
            timedOut_ = true;
            return false;
        }
        // A signal restarts the wait with the full cap, but the deadline still bounds the total.
        if (errno != EINTR) return false;
    }
}

// The cap applies to each address separately: three silent addresses at 5000 ms can take 15
// seconds, unless the deadline comes first.
int VRLHttpConnection::connectTo(const addrinfo* addresses, int connectMs) {
    for (const addrinfo* ai = addresses; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            // waitFor polls fd_, so the candidate is lent to it and withdrawn afterwards;
            // otherwise the destructor would close a failed descriptor a second time.
            fd_ = fd;
            if (waitFor(POLLOUT, connectMs)) {
                int err = 0;
                socklen_t len = sizeof(err);
                // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
                rc = (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
            }
            fd_ = -1;
        }
        if (rc == 0) {
            fd_ = fd;
            peer_ = numericOf(ai->ai_addr, ai->ai_addrlen);
            // Forgets a time-out met on an earlier address, which would otherwise be reported for
            // a connection that works.
            timedOut_ = false;
            return 0;
        }
        close(fd);
    }
    return kCodeConnection;
}

int VRLHttpConnection::startTls(X509_STORE* store, const std::string& host, long& verifyResult) {
    verifyResult = X509_V_OK;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
        // No context exists to take the store, so the reference handed over is released here.
        X509_STORE_free(store);
        return kCodeTls;
    }
    // The context owns the store from here; the system's default locations
    // are never loaded.
    SSL_CTX_set_cert_store(ctx_, store);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return kCodeTls;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (isNumeric(host)) {
        // An address must match an IP entry of the certificate, and no SNI is sent because SNI
        // carries host names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return kCodeTls;
    } else {
        // A pattern such as "f*.example.com" is refused, while "*.example.com" still matches
        // "a.example.com".
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl_, host.c_str()) != 1) return kCodeTls;
        SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    for (;;) {
        // TLS writes go through write(2): a server that closed early fails
        // the request instead of ending the process.
        vrl::SigpipeHold hold;
        // SSL_get_error also looks at the thread's error queue, so an old entry could make a mere
        // would-block look fatal.
        ERR_clear_error();
        const int rc = SSL_connect(ssl_);
        if (rc == 1) break;
        const int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ && waitFor(POLLIN, ioMs_)) continue;
        if (err == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, ioMs_)) continue;
        // The result stays X509_V_OK until a chain check fails, so a time-out or protocol error
        // gives 8 and a rejected certificate gives 10.
        verifyResult = SSL_get_verify_result(ssl_);
        ERR_clear_error();
        return verifyResult != X509_V_OK ? kCodeVerification : kCodeTls;
    }
    verifyResult = SSL_get_verify_result(ssl_);
    // X509_V_OK is also the value when no certificate was presented, hence the separate test for
    // one.
    if (verifyResult != X509_V_OK || SSL_get0_peer_certificate(ssl_) == nullptr) return kCodeVerification;
    return 0;
}

// After false, part of the data may already have been sent, so the request cannot be resumed on
// this connection. Partial writes move the pointer on: if 16384 of 40000 bytes are taken, 23616
// remain.
bool VRLHttpConnection::writeAll(const char* data, size_t size) {
    while (size > 0) {
        if (ssl_) {
            vrl::SigpipeHold hold;
            ERR_clear_error();
            const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            const int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, ioMs_)) continue;
            // TLS may need to read protocol data before it can go on writing, so the wait follows
            // what OpenSSL asks for.
            if (err == SSL_ERROR_WANT_READ && waitFor(POLLIN, ioMs_)) continue;
            ERR_clear_error();
            return false;
        }
        const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, ioMs_)) continue;
        return false;
    }
    return true;
}

// Returns the bytes read, 0 at the end of the stream, or -1 on failure. A zero size also gives 0,
// so a caller must offer room to tell the end apart.
long VRLHttpConnection::readSome(char* buf, size_t size) {
    if (size == 0) return 0;
    for (;;) {
        // A peer that never pauses would otherwise never meet a wait.
        if (remainingMs(ioMs_) <= 0) {
            timedOut_ = true;
            return -1;
        }
        if (ssl_) {
            ERR_clear_error();
            // Reading comes before waiting because OpenSSL may already hold decrypted bytes, which
            // a poll of the socket would not show.
            const int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
            if (n > 0) return n;
            const int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_WANT_READ && waitFor(POLLIN, ioMs_)) continue;
            if (err == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, ioMs_)) continue;
            // A peer that closes without close_notify ends the stream; the
            // framing of the reply decides whether that came too early.
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && !timedOut_)) {
                ERR_clear_error();
                return 0;
            }
            ERR_clear_error();
            return -1;
        }
        const ssize_t n = recv(fd_, buf, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN, ioMs_)) continue;
        return -1;
    }
}
