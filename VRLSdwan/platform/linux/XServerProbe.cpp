#include "VRLSdwan/platform/linux/XServerProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VRLSdwan/Utils/KitClock.h"

namespace vrl {
namespace platform {

namespace {

// Where a local server listens (as Xlib looks: the abstract name first,
// then the file), and the TCP port of display 0.
constexpr char kLocalSocketPrefix[] = "/tmp/.X11-unix/X";
constexpr int kTcpPortOfDisplayZero = 6000;
// The opening of an X connection: byte order (little end first), protocol
// 0.0, no authorization name or data, padding. Every server refuses that
// version with an answer and closes. An opening it accepted would make the
// probe a client, and a server left by its last client resets, dropping the
// connection Xlib makes right after the probe.
constexpr uint8_t kOpening[] = {'l', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

enum class Outcome { kAnswered, kSilent, kUnreachable };

// One socket, closed with the object.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};

// Waits until `fd` shows `events` (or an error or hang-up) or the deadline
// passes; false at the deadline.
bool waitUntil(int fd, short events, vrl::KitClock::time_point deadline) {
    for (;;) {
        const vrl::KitClock::duration left = deadline - vrl::KitClock::now();
        if (left <= vrl::KitClock::duration::zero()) return false;
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(vrl::KitClockWaitTraits::to_wait_duration(left));
        pollfd ready{fd, events, 0};
        const int n = poll(&ready, 1, static_cast<int>(slice.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;
    }
}

// Sends the opening and waits for the first byte of any answer; a server
// that closes the connection has answered too.
Outcome askOpening(int fd, vrl::KitClock::time_point deadline) {
    if (send(fd, kOpening, sizeof(kOpening), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(kOpening)))
        return Outcome::kUnreachable;
    return waitUntil(fd, POLLIN, deadline) ? Outcome::kAnswered : Outcome::kSilent;
}

// A connect that does not wait: a local server whose queue of connections
// not yet taken is full refuses at once (EAGAIN), where Xlib's connect would
// wait for it to take one.
Outcome askLocal(int display, bool abstractName, vrl::KitClock::time_point deadline) {
    const std::string path = kLocalSocketPrefix + std::to_string(display);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstractName ? 1 : 0;
    if (path.size() + offset >= sizeof(address.sun_path)) return Outcome::kUnreachable;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                                    (abstractName ? 0 : 1));
    const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) return Outcome::kUnreachable;
    if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return errno == EAGAIN ? Outcome::kSilent : Outcome::kUnreachable;
    return askOpening(socket.fd(), deadline);
}

Outcome askTcp(const std::string& host, int display, vrl::KitClock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(kTcpPortOfDisplayZero + display);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return Outcome::kUnreachable;
    Outcome outcome = Outcome::kUnreachable;
    for (const addrinfo* a = found; a != nullptr && outcome == Outcome::kUnreachable; a = a->ai_next) {
        const Socket socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (socket.fd() < 0) continue;
        if (connect(socket.fd(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) continue;
            if (!waitUntil(socket.fd(), POLLOUT, deadline)) {
                outcome = Outcome::kSilent;
                break;
            }
            int error = 0;
            socklen_t size = sizeof(error);
            if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) continue;
        }
        outcome = askOpening(socket.fd(), deadline);
    }
    freeaddrinfo(found);
    return outcome;
}

}  // namespace

bool XServerProbe::silentFor(const std::string& name, std::chrono::milliseconds bound) {
    const vrl::KitClock::time_point deadline = vrl::KitClock::now() + bound;
    char* host = nullptr;
    int display = 0, screen = 0;
    if (!xcb_parse_display(name.empty() ? nullptr : name.c_str(), &host, &display, &screen)) return false;
    const std::string hostName = host != nullptr ? host : "";
    std::free(host);
    Outcome outcome = Outcome::kUnreachable;
    if (hostName.empty() || hostName == "unix") {
        outcome = askLocal(display, true, deadline);
        if (outcome == Outcome::kUnreachable) outcome = askLocal(display, false, deadline);
    } else {
        outcome = askTcp(hostName, display, deadline);
    }
    return outcome == Outcome::kSilent;
}

}  // namespace platform
}  // namespace vrl
