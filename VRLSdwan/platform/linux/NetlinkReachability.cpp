#include "VRLSdwan/platform/linux/NetlinkReachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"

namespace vrl {
namespace platform {
namespace {

// Dump replies come in datagrams of at most a few pages; 64 KiB holds any.
constexpr size_t kReceiveBuffer = 64 * 1024;
// The kernel answers a dump at once; this only bounds a broken socket.
constexpr time_t kDumpTimeoutSeconds = 1;
// An interrupted dump (tables changed meanwhile) is asked again this often.
constexpr int kDumpAttempts = 3;
constexpr const char* kThreadName = "VRLNetworkState";
constexpr unsigned kWatchGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int openNetlink(unsigned groups, bool nonBlocking) {
    int type = SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    int fd = socket(AF_NETLINK, type, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// One dump request: the netlink header followed by the family's header.
template <typename Body>
bool sendDump(int fd, uint16_t type, uint32_t seq, const Body& body) {
    struct {
        nlmsghdr h;
        Body b;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.b = body;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n = sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    return n == static_cast<ssize_t>(req.h.nlmsg_len);
}

// Reads the replies of one dump into `state` until NLMSG_DONE.
bool receiveDump(int fd, std::vector<uint8_t>& buf, RouteState& state) {
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (msg.msg_flags & MSG_TRUNC) {
            errno = EMSGSIZE;
            return false;
        }
        if (from.nl_pid != 0) continue;  // only the kernel speaks for the tables
        switch (parseRouteDump(buf.data(), static_cast<size_t>(n), state)) {
            case NetlinkParse::kDone: return true;
            case NetlinkParse::kError: errno = EPROTO; return false;
            case NetlinkParse::kMore: break;
        }
    }
}

// Links, IPv4 addresses and IPv4 routes in one pass; none when a step fails.
std::optional<RouteState> dumpOnce() {
    Fd fd(openNetlink(0, false));
    if (fd.get() < 0) return std::nullopt;
    timeval tv{kDumpTimeoutSeconds, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<uint8_t> buf(kReceiveBuffer);
    uint32_t seq = 1;
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    ifaddrmsg addr{};
    addr.ifa_family = AF_INET;
    rtmsg route{};
    route.rtm_family = AF_INET;
    RouteState state;
    if (sendDump(fd.get(), RTM_GETLINK, seq++, link) && receiveDump(fd.get(), buf, state) &&
        sendDump(fd.get(), RTM_GETADDR, seq++, addr) && receiveDump(fd.get(), buf, state) &&
        sendDump(fd.get(), RTM_GETROUTE, seq++, route) && receiveDump(fd.get(), buf, state))
        return state;
    return std::nullopt;
}

}  // namespace

struct NetlinkReachability::Watch {
    Fd netlink;
    Fd wake;
    std::atomic<bool> stopping{false};
    Callback onChange;

    void notify() {
        if (stopping.load()) return;
        vrl::runGuarded(onChange, [](const char* text) {
            VRL_LOGE("reachability callback failed: %s", text ? text : "unknown exception");
        });
    }

    // Empties the socket; true when the kernel reported anything, or dropped
    // reports because we were slow (then the state must be read again too).
    bool drain(std::vector<uint8_t>& buf) {
        bool changed = false;
        for (;;) {
            sockaddr_nl from{};
            socklen_t fromLen = sizeof(from);
            ssize_t n = recvfrom(netlink.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n >= 0) {
                if (from.nl_pid == 0) changed = true;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return changed;  // EAGAIN: nothing more queued
        }
    }

    void run() {
        notify();
        std::vector<uint8_t> buf(kReceiveBuffer);
        pollfd fds[2] = {{netlink.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        while (!stopping.load()) {
            int r = poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                VRL_LOGE("reachability watch stopped: poll failed, errno %d", errno);
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                VRL_LOGE("reachability watch stopped: netlink socket failed");
                return;
            }
            if ((fds[0].revents & POLLIN) && drain(buf)) notify();
        }
    }
};

NetlinkReachability::~NetlinkReachability() { stopWatching(); }

std::optional<RouteState> NetlinkReachability::readRouteState() {
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        if (auto fresh = dumpOnce()) return fresh;
        if (errno != EPROTO) break;
    }
    return std::nullopt;
}

std::optional<bool> NetlinkReachability::probe() {
    const auto state = readRouteState();
    if (!state) return std::nullopt;
    return state->reachable();
}

bool NetlinkReachability::startWatching(Callback onChange) {
    vrl::LockGuard lock(mutex_);
    if (watch_) return true;
    auto w = std::make_shared<Watch>();
    w->onChange = std::move(onChange);
    w->netlink.reset(openNetlink(kWatchGroups, true));
    if (w->netlink.get() < 0) {
        VRL_LOGE("reachability watch: netlink socket failed, errno %d", errno);
        return false;
    }
    w->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (w->wake.get() < 0) {
        VRL_LOGE("reachability watch: eventfd failed, errno %d", errno);
        return false;
    }
    try {
        // The thread keeps the watch alive, so a stop from inside the
        // callback can let it finish on its own.
        thread_ = VRLThread(kThreadName, [w] { w->run(); });
    } catch (const std::system_error& e) {
        VRL_LOGE("reachability watch: thread not started: %s", e.what());
        return false;
    }
    watch_ = std::move(w);
    return true;
}

void NetlinkReachability::stopWatching() {
    std::shared_ptr<Watch> w;
    VRLThread t;
    {
        vrl::LockGuard lock(mutex_);
        w = std::move(watch_);
        t = std::move(thread_);
    }
    if (!w) return;
    w->stopping.store(true);
    const uint64_t one = 1;
    if (write(w->wake.get(), &one, sizeof(one)) < 0) {
        // The flag alone still ends the loop at its next wake-up.
    }
    // From inside the callback the thread is handed to the reaper.
    t.join();
}

}  // namespace platform
}  // namespace vrl
