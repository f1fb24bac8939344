/*
 * Keeps a NAT-PMP mapping alive from one worker thread. start() checks the options and launches
 * run(), which asks for the public address, then requests the mapping again and again, sleeping
 * between renewals, and deletes it on the way out. The worker publishes its results under mutex_,
 * where other threads read them, and cv_ serves both to cut its sleep short and to announce a new
 * grant. stopping_ is never reset, so a closed mapper stays closed.
 */
#include "VRLSdwan/Relay/NatPortMapper.h"

#include <arpa/inet.h>
#include <sys/select.h>

#include <natpmp.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// How often the worker looks at the stop flag while it waits for a reply.
constexpr long kPollSliceUs = 50000;
constexpr int kMicrosPerSec = 1000000;

// One request and its reply; NATPMP_TRYAGAIN is retried (with the library's
// growing time-outs) until an answer, a final error or `stopping` holds.
template <class Stop>
int exchange(natpmp_t& n, natpmpresp_t& resp, Stop stopping) {
    int r;
    do {
        timeval timeout{};
        getnatpmprequesttimeout(&n, &timeout);
        // Capped at 50 ms however long the library's time-out is, so that a stop is noticed soon;
        // a read before that time-out is over gives NATPMP_TRYAGAIN and the loop goes on.
        if (timeout.tv_sec > 0 || timeout.tv_usec > kPollSliceUs) timeout = timeval{0, kPollSliceUs};
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(n.s, &fds);
        select(n.s + 1, &fds, nullptr, nullptr, &timeout);
        r = readnatpmpresponseorretry(&n, &resp);
    } while (r == NATPMP_TRYAGAIN && !stopping());
    // After a stop this is still NATPMP_TRYAGAIN, which is negative, so callers see a failure.
    return r;
}

}  // namespace

NatPortMapper::Options& NatPortMapper::sharedOptions() {
    static Options options;
    return options;
}

NatPortMapper::NatPortMapper(Options options, uint16_t internalPort)
    : options_(std::move(options)), internalPort_(internalPort) {}

NatPortMapper::~NatPortMapper() { close(); }

bool NatPortMapper::start() {
    if (!options_.gatewayTraffic) {
        VRL_LOGI("p2p: upnp: no port mapping, gateway traffic is off");
        return false;
    }
    in_addr gw{};
    if (!options_.gateway.empty() && inet_pton(AF_INET, options_.gateway.c_str(), &gw) != 1) {
        VRL_LOGW("p2p: upnp: gateway %s is not a numeric IPv4 address", options_.gateway.c_str());
        return false;
    }
    // The thread stays joinable until close() joins it, so a repeated call starts no second
    // worker, even when the first has ended by itself; ended() tells that case.
    if (thread_.joinable()) return true;
    thread_ = VRLThread("CorbixNatPmp", [this] { run(); });
    return true;
}

void NatPortMapper::close() {
    {
        // Set under the mutex so that the worker cannot miss the wake-up between testing the flag
        // and going to sleep. The lock is released before the join, because the worker needs it to
        // finish.
        vrl::LockGuard lk(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool NatPortMapper::ended() const {
    vrl::LockGuard lk(mutex_);
    return ended_ && !stopping_;
}

NatPortMapper::Mapping NatPortMapper::mapping() const {
    vrl::LockGuard lk(mutex_);
    return mapping_;
}

bool NatPortMapper::waitForMappingForTesting(int renewals, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    vrl::UniqueLock lk(mutex_);
    for (;;) {
        if (mapping_.externalPort != 0 && mapping_.renewals >= renewals) return true;
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout)
            return mapping_.externalPort != 0 && mapping_.renewals >= renewals;
    }
}

void NatPortMapper::run() {
    natpmp_t n{};
    in_addr gw{};
    const bool forced = !options_.gateway.empty() && inet_pton(AF_INET, options_.gateway.c_str(), &gw) == 1;
    if (initnatpmp(&n, forced ? 1 : 0, forced ? gw.s_addr : 0) < 0) {
        VRL_LOGW("p2p: upnp: cannot reach a gateway for port mapping");
        vrl::LockGuard lk(mutex_);
        ended_ = true;
        return;
    }
    auto stopping = [this] {
        vrl::LockGuard lk(mutex_);
        return stopping_;
    };
    natpmpresp_t resp{};
    std::string external;
    // A failure here only leaves the external address empty; the mapping is still requested.
    if (sendpublicaddressrequest(&n) >= 0 && exchange(n, resp, stopping) >= 0) {
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, text, sizeof text);
        external = text;
    }
    VRL_LOGI("p2p: Try create upnp mapping");
    bool held = false;
    int granted = 0;
    while (!stopping()) {
        const int sent = sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, internalPort_, 0, options_.lifetimeSec);
        const int r = sent < 0 ? sent : exchange(n, resp, stopping);
        if (r < 0) {
            if (!stopping()) VRL_LOGW("p2p: upnp: port mapping request failed err=%i", r);
            break;
        }
        held = true;
        const uint32_t lifetime = resp.pnu.newportmapping.lifetime;
        VRL_LOGI("p2p: upnp: callback, external address:%s  external port=%d lifetime:%u err:%d. ", external.c_str(),
                 resp.pnu.newportmapping.mappedpublicport, lifetime, resp.resultcode);
        {
            vrl::LockGuard lk(mutex_);
            // The first grant is stored with renewals 0, the next one with 1.
            mapping_ = Mapping{external, resp.pnu.newportmapping.mappedpublicport, lifetime, granted++};
        }
        cv_.notify_all();
        // Renew at half the granted lifetime (at least a second).
        const auto wait = std::chrono::milliseconds(std::max<uint32_t>(lifetime, 2) * 1000 / 2);
        // A granted lifetime of 60 s renews after 60 * 1000 / 2 = 30000 ms, and one of 0 or 1
        // after 1000 ms. The deadline is fixed once, so early wake-ups do not prolong the wait.
        const auto renewAt = std::chrono::steady_clock::now() + wait;
        vrl::UniqueLock lk(mutex_);
        while (!stopping_ && cv_.wait_until(lk, renewAt) != std::cv_status::timeout) {
        }
        if (stopping_) break;
    }
    if (held) {
        // Lifetime 0 deletes the mapping of this internal port.
        if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, internalPort_, 0, 0) >= 0) {
            // 1000000 / 50000 = 20 passes of at most 50 ms each. The count replaces stopping(),
            // which is already true after close() and would give up after one pass.
            int tries = kMicrosPerSec / kPollSliceUs;  // about a second for the answer
            exchange(n, resp, [&tries] { return --tries <= 0; });
        }
        VRL_LOGI("p2p: upnp: port mapping of local port %d deleted", internalPort_);
        vrl::LockGuard lk(mutex_);
        mapping_ = Mapping{};
    }
    closenatpmp(&n);
    vrl::LockGuard lk(mutex_);
    ended_ = true;
}
