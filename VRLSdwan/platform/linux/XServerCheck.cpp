#include "VRLSdwan/platform/linux/XServerCheck.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/platform/linux/XClientOpening.h"
#include "VRLSdwan/platform/linux/XServerAnswer.h"
#include "VRLSdwan/platform/linux/XSetupWatch.h"

namespace vrl {
namespace platform {

namespace {

using Clock = vrl::KitClock;

constexpr std::chrono::milliseconds kCheckMargin{500};
static_assert(XServerCheck::kStepBound == kSetupAnswerBound + kCheckMargin,
              "the check gives each step the set-up bound and its margin");

// Where a local server listens, and the TCP port of display 0.
constexpr char kLocalSocketPrefix[] = "/tmp/.X11-unix/X";
constexpr int kTcpPortOfDisplayZero = 6000;
// The transport a display name may put before its host ("unix/:0"), which
// also stands for the host of a local display ("unix:0").
constexpr char kLocalTransport[] = "unix";
// The host Xlib tries over TCP when a display without one has no local
// socket.
constexpr char kLocalHost[] = "localhost";
// The transports that name TCP.
constexpr const char* kTcpTransports[] = {"tcp", "inet", "inet6"};
constexpr int64_t kMicrosPerSecond = 1000000;
// What a read of bytes nobody keeps (the rest of the server's answer to an
// opening, a few kilobytes) takes at a time.
constexpr size_t kDropBytes = 4096;

// One socket of the check's, closed with the object unless handed on.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    int handOver() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// How a connect ended: `error` is the connect's errno when it failed.
enum class Outcome { kConnected, kTimedOut, kFailed };
struct Reach {
    Outcome outcome = Outcome::kFailed;
    int error = 0;
};

// The part of the bound still to run, as the clock lets a wait go (1 ms
// slices while a test moves the clock by hand); zero once it has passed.
Clock::duration waitLeft(Clock::time_point deadline) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Clock::duration::zero();
    return vrl::KitClockWaitTraits::to_wait_duration(left);
}

// Waits until `fd` shows `events` (or an error or hang-up); false at the
// deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const Clock::duration left = waitLeft(deadline);
        if (left == Clock::duration::zero()) return false;
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(left);
        pollfd ready{fd, events, 0};
        const int n = poll(&ready, 1, static_cast<int>(slice.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;
    }
}

// A blocking connect, as Xlib's: a local server whose queue of connections
// not yet taken is full makes it wait for a place, which it gets in turn
// with every other client's blocking connect (a connect that does not wait
// and tries again loses the freed places to them). SO_SNDTIMEO bounds each
// wait by what is left of the deadline.
Reach connectBy(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
    const bool local = address->sa_family == AF_UNIX;
    for (;;) {
        const Clock::duration left = waitLeft(deadline);
        if (left == Clock::duration::zero()) return Reach{Outcome::kTimedOut, 0};
        // Zero would mean no bound.
        const auto micros = std::max<int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(left).count());
        timeval bound{};
        bound.tv_sec = static_cast<time_t>(micros / kMicrosPerSecond);
        bound.tv_usec = static_cast<suseconds_t>(micros % kMicrosPerSecond);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound)) != 0) return Reach{Outcome::kFailed, errno};
        if (::connect(fd, address, length) == 0) return Reach{Outcome::kConnected, 0};
        const int error = errno;
        // A local connect that timed out (EAGAIN) or was interrupted left
        // nothing behind: it is made again for the time left.
        if (local && (error == EAGAIN || error == EINTR)) continue;
        if (local || (error != EINPROGRESS && error != EINTR && error != EALREADY))
            return Reach{Outcome::kFailed, error};
        // A TCP connect goes on by itself past its timeout or a signal.
        if (!waitFor(fd, POLLOUT, deadline)) return Reach{Outcome::kTimedOut, 0};
        int pending = 0;
        socklen_t size = sizeof(pending);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return Reach{Outcome::kFailed, errno};
        if (pending != 0) return Reach{Outcome::kFailed, pending};
        return Reach{Outcome::kConnected, 0};
    }
}

Reach connectLocal(int display, bool abstractName, Clock::time_point deadline, Socket& connected) {
    const std::string path = kLocalSocketPrefix + std::to_string(display);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstractName ? 1 : 0;
    if (path.size() + offset >= sizeof(address.sun_path)) return Reach{Outcome::kFailed, ENAMETOOLONG};
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstractName ? 0 : 1));
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return Reach{Outcome::kFailed, errno};
    const Reach reach = connectBy(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length, deadline);
    if (reach.outcome == Outcome::kConnected) connected = std::move(socket);
    return reach;
}

// Each address the host has, in turn, within the one deadline.
Reach connectTcp(std::string host, int display, Clock::time_point deadline, Socket& connected) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    // An IPv6 address in brackets ("[::1]:0").
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        hints.ai_family = AF_INET6;
        hints.ai_flags |= AI_NUMERICHOST;
    }
    addrinfo* found = nullptr;
    const std::string port = std::to_string(kTcpPortOfDisplayZero + display);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        return Reach{Outcome::kFailed, EHOSTUNREACH};
    Reach reach{Outcome::kFailed, ECONNREFUSED};
    for (const addrinfo* a = found; a != nullptr && reach.outcome == Outcome::kFailed; a = a->ai_next) {
        Socket socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (socket.fd() < 0) continue;
        reach = connectBy(socket.fd(), a->ai_addr, a->ai_addrlen, deadline);
        if (reach.outcome == Outcome::kConnected) connected = std::move(socket);
    }
    freeaddrinfo(found);
    return reach;
}

// A display name as Xlib reads it: "[transport/]host:display[.screen]".
struct DisplayName {
    // As given, $DISPLAY's value for an empty name.
    std::string whole;
    std::string transport;
    std::string host;
    int display = 0;
};

bool readName(const std::string& name, DisplayName& read) {
    const char* const given = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    if (given == nullptr) return false;
    char* host = nullptr;
    int screen = 0;
    if (!xcb_parse_display(given, &host, &read.display, &screen)) return false;
    read.host = host != nullptr ? host : "";
    std::free(host);
    read.whole = given;
    const size_t slash = read.whole.rfind('/');
    if (slash != std::string::npos) read.transport = read.whole.substr(0, slash);
    return true;
}

// Connects as Xlib's connect would for the same name.
Reach connectTo(const DisplayName& name, Clock::time_point deadline, Socket& connected) {
    const bool localTransport = name.transport == kLocalTransport;
    if (!localTransport && !name.host.empty() && name.host != kLocalTransport) {
        const bool tcp = name.transport.empty() || std::any_of(std::begin(kTcpTransports), std::end(kTcpTransports),
                                                               [&](const char* t) { return name.transport == t; });
        if (!tcp) return Reach{Outcome::kFailed, EPROTONOSUPPORT};
        return connectTcp(name.host, name.display, deadline, connected);
    }
    if (!name.transport.empty() && !localTransport) return Reach{Outcome::kFailed, EPROTONOSUPPORT};
    Reach reach = connectLocal(name.display, true, deadline, connected);
    // Xlib tries the file only where no server has the abstract name.
    if (reach.outcome != Outcome::kFailed || (reach.error != ENOENT && reach.error != ECONNREFUSED)) return reach;
    reach = connectLocal(name.display, false, deadline, connected);
    if (reach.outcome == Outcome::kFailed && name.transport.empty() && name.host.empty())
        reach = connectTcp(kLocalHost, name.display, deadline, connected);
    return reach;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// How a read of a given number of bytes ended.
enum class Got {
    kAll,
    // The deadline came first.
    kTimedOut,
    // The server closed the connection (or it failed) first.
    kEnded,
};

// Reads `size` bytes into `into`, or drops them when `into` is null, all
// of them by `deadline` and each within kStepBound of the one before (or
// of the call); `got` counts the bytes read.
Got readAll(int fd, uint8_t* into, size_t size, Clock::time_point deadline, size_t& got) {
    uint8_t dropped[kDropBytes];
    got = 0;
    Clock::time_point quietUntil = Clock::now() + XServerCheck::kStepBound;
    while (got < size) {
        if (!waitFor(fd, POLLIN, std::min(deadline, quietUntil))) return Got::kTimedOut;
        uint8_t* const at = into != nullptr ? into + got : dropped;
        const size_t want = into != nullptr ? size - got : std::min(size - got, sizeof(dropped));
        const ssize_t n = recv(fd, at, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Got::kEnded;
        got += static_cast<size_t>(n);
        quietUntil = Clock::now() + XServerCheck::kStepBound;
    }
    return Got::kAll;
}

long long millisSince(Clock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The checks of this process held on each display, by the name they were
// asked with. Checks are held on any thread, the process's exit hooks among
// them, so the count is never destroyed; a name goes once its last check is
// let go.
struct HeldChecks {
    vrl::Mutex mutex;
    std::map<std::string, int> byDisplay VRL_GUARDED_BY(mutex);
};

HeldChecks& heldChecks() {
    static auto* held = new HeldChecks();
    return *held;
}

}  // namespace

XServerCheck::XServerCheck(const std::string& name) {
    DisplayName display;
    if (!readName(name, display)) return;
    const Clock::time_point connecting = Clock::now();
    Socket socket;
    const Reach reach = connectTo(display, connecting + kStepBound, socket);
    if (reach.outcome == Outcome::kTimedOut) {
        result_ = Result::kSilent;
        whySilent_ = "took no connection in " + std::to_string(millisSince(connecting)) + " ms";
        return;
    }
    if (reach.outcome != Outcome::kConnected) return;
    // The opening is a few dozen bytes on a fresh socket: the send does not
    // wait. The send timeout still bounds it.
    const Clock::time_point asking = Clock::now();
    if (!sendAll(socket.fd(), XClientOpening::forSocket(socket.fd(), display.display))) return;
    // The server's whole answer, as Xlib's connect reads it: a server that
    // sends part of it and then stops would hold Xlib's read, under its
    // process-wide lock. What is bounded is silence, not the transfer: a
    // server across a slow link may take a while over a large answer, but
    // one that trickles it without end is refused once it falls below the
    // floor rate for the size it announced.
    uint8_t fixed[XServerAnswer::kOpeningFixedBytes] = {0};
    size_t read = 0;
    Got got = readAll(socket.fd(), fixed, sizeof(fixed), asking + kStepBound, read);
    const bool answeredAny = read > 0;
    std::string whole;
    if (got == Got::kAll) {
        whole.assign(reinterpret_cast<const char*>(fixed), sizeof(fixed));
        whole.resize(XServerAnswer::openingBytes(fixed));
        // Only a refusal's rest is kept, for its reason; an acceptance's
        // (the server's description, a few kilobytes) is dropped.
        const bool keep = XServerAnswer::openingStatus(fixed) != XServerAnswer::Opening::kAccepted;
        got = readAll(socket.fd(), keep ? reinterpret_cast<uint8_t*>(&whole[sizeof(fixed)]) : nullptr,
                      whole.size() - sizeof(fixed), asking + openingBound(whole.size()), read);
    }
    if (got == Got::kTimedOut) {
        result_ = Result::kSilent;
        whySilent_ = std::string(answeredAny ? "took the connection and answered part of its opening in "
                                             : "took the connection and answered nothing in ") +
                     std::to_string(millisSince(asking)) + " ms";
        return;
    }
    // A close, a refusal or an answer no server gives: Xlib's connect meets
    // the same and fails at once, without waiting on this server.
    result_ = Result::kAnswered;
    if (got == Got::kEnded || XServerAnswer::openingStatus(fixed) != XServerAnswer::Opening::kAccepted) {
        refusedAtClientLimit_ = XServerAnswer::refusalReason(reinterpret_cast<const uint8_t*>(whole.data()),
                                                             whole.size()) == XServerAnswer::kClientLimitReason;
        return;
    }
    // Xlib's open asks its first question right after the opening and waits
    // for the answer without bound: the check asks the same first, and a
    // server that answers the opening but not a request is silent.
    const Clock::time_point querying = Clock::now();
    if (!sendAll(socket.fd(), XClientOpening::firstQuery())) return;
    const Clock::time_point replyBy = querying + kStepBound;
    for (;;) {
        uint8_t unit[XServerAnswer::kUnitBytes] = {0};
        got = readAll(socket.fd(), unit, sizeof(unit), replyBy, read);
        // The bytes the unit announces belong to it: Xlib reads a reply's
        // whole before it takes it, and an event may come first, unasked.
        if (got == Got::kAll)
            got = readAll(socket.fd(), nullptr, XServerAnswer::unitFollowingBytes(unit), replyBy, read);
        if (got == Got::kAll && XServerAnswer::unitAnswers(unit, XClientOpening::kFirstQuerySequence)) break;
        if (got == Got::kTimedOut) {
            result_ = Result::kSilent;
            whySilent_ = "answered the opening and then did not answer a request in " +
                         std::to_string(millisSince(querying)) + " ms";
            return;
        }
        // A server that closed the connection has no client here to count.
        if (got == Got::kEnded) return;
    }
    // A server that took the check as a client counts it until it is let
    // go.
    HeldChecks& held = heldChecks();
    vrl::LockGuard lock(held.mutex);
    socket_ = socket.handOver();
    display_ = display.whole;
    ++held.byDisplay[display_];
}

XServerCheck::~XServerCheck() { release(); }

std::chrono::milliseconds XServerCheck::openingBound(size_t bytes) {
    constexpr int64_t kMillisPerSecond = 1000;
    const auto atFloorRate = static_cast<int64_t>((bytes * kMillisPerSecond + kOpeningFloorBytesPerSecond - 1) /
                                                  kOpeningFloorBytesPerSecond);
    return kStepBound + std::chrono::milliseconds(atFloorRate);
}

void XServerCheck::release() {
    HeldChecks& held = heldChecks();
    vrl::LockGuard lock(held.mutex);
    letGo(held.byDisplay);
}

bool XServerCheck::releaseWhileAnotherIsHeld() {
    HeldChecks& held = heldChecks();
    vrl::LockGuard lock(held.mutex);
    if (socket_ < 0) return true;
    const auto found = held.byDisplay.find(display_);
    if (found == held.byDisplay.end() || found->second < 2) return false;
    letGo(held.byDisplay);
    return true;
}

bool XServerCheck::anotherIsHeld() const {
    if (display_.empty()) return false;
    HeldChecks& held = heldChecks();
    vrl::LockGuard lock(held.mutex);
    const auto found = held.byDisplay.find(display_);
    const int mine = socket_ >= 0 ? 1 : 0;
    return found != held.byDisplay.end() && found->second > mine;
}

void XServerCheck::letGo(std::map<std::string, int>& heldByDisplay) {
    if (socket_ < 0) return;
    ::close(socket_);
    socket_ = -1;
    const auto found = heldByDisplay.find(display_);
    if (found != heldByDisplay.end() && --found->second <= 0) heldByDisplay.erase(found);
}

}  // namespace platform
}  // namespace vrl
