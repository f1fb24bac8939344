/*
 * Pings one IPv4 host at a fixed interval and derives a round-trip time and a loss percentage from
 * the answers. A timer drives send, while a separate receive loop passes matching echo replies to
 * accept; both record sequence numbers in two bit rings from which the loss is computed. Some send
 * errors count as answers too. The mutex of a pinger guards this bookkeeping. The vrl_pinger
 * functions keep at most one pinger registered for the process, tied to the io_context that it was
 * created on.
 */
#include "VRLSdwan/icmp/VRLGatewayPinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>

#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Utils/VRLBigEndian.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kMinIpHeader = 20;
constexpr size_t kStampSecondsAt = 8;
constexpr size_t kStampMicrosAt = 12;
constexpr size_t kPatternAt = 16;
constexpr int64_t kMicrosPerSecond = 1000000;

constexpr int64_t kCreateEveryMs = 15000;
constexpr int kErrorLogRatio = 300;

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. Words
// 0x0800 and 0xFFFF add up to 0x107FF, fold to 0x0800 and give 0xF7FF. An odd last byte counts as
// the high half of a word. The checksum field itself must be zero while this runs.
uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// How many ordinary send failures pass between two logged ones, given the
// count before this failure; 0: not logged.
int failureLogRatio(int before, int errcnt) {
    // The first failure is logged and the next eight are silent. After that handleSend logs when
    // errcnt % ratio is 1, so with ratio 5 the counts 11, 16 and 21 appear.
    if (before == 0) return 1;
    if (before <= 8) return 0;
    if (before <= 98) return 5;
    if (before <= 199) return 10;
    if (before <= 999) return std::max(1, (errcnt % 65536) / 10);
    if (before <= 4999) return 100;
    if (before <= 99999) return 500;
    if (before <= 999999) return 2000;
    return 10000;
}

vrl::Mutex gMutex;
std::shared_ptr<VRLGatewayPinger> gPinger VRL_GUARDED_BY(gMutex);
int64_t gLastInit VRL_GUARDED_BY(gMutex) = 0;
// A separate flag is needed because gLastInit is 0 before the first attempt: on a clock still
// below 15000 ms the interval check alone would refuse that attempt.
bool gEverInit VRL_GUARDED_BY(gMutex) = false;
}  // namespace

// ---- the pinger ---------------------------------------------------------------

std::shared_ptr<VRLGatewayPinger> VRLGatewayPinger::create(boost::asio::io_context& io, const std::string& host) {
    std::shared_ptr<VRLGatewayPinger> p(new VRLGatewayPinger(io, host));
    if (!p->open()) return nullptr;
    return p;
}

VRLGatewayPinger::VRLGatewayPinger(boost::asio::io_context& io, std::string host)
    : io_(io), host_(std::move(host)), socket_(io), reply_(kReceiveBytes) {}

// Pending sends hold a strong reference, so this runs only when none is left. A receive or timer
// wait may still be pending; its handler finds the weak pointer expired and does nothing.
VRLGatewayPinger::~VRLGatewayPinger() {
    stopped_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    VRL_LOGI("pinger %p dctor\n", static_cast<void*>(this));
}

bool VRLGatewayPinger::open() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // inet_pton resolves no names, so a host name or an IPv6 address fails here.
    if (inet_pton(AF_INET, host_.c_str(), &sa.sin_addr) != 1) return false;
    boost::system::error_code ec;
    // An ICMP datagram socket needs no root but may be refused by system settings; the raw socket
    // is the fallback.
    socket_.open(boost::asio::generic::datagram_protocol(AF_INET, IPPROTO_ICMP), ec);
    if (ec) {
        VRL_LOGW("cannot open ping socket: %s", ec.message().c_str());
        if (!openRaw()) return false;
    }
    socket_.non_blocking(true, ec);
    target_ = boost::asio::generic::datagram_protocol::endpoint(&sa, sizeof sa, IPPROTO_ICMP);
    // Voice priority: the socket priority and the expedited-forwarding mark.
    int ret = setsockopt(socket_.native_handle(), SOL_SOCKET, SO_PRIORITY, &kVoicePriority, sizeof kVoicePriority);
    VRL_LOGI("send ping socket net_service_type to %d ret:%d, msg:%s\n", kVoicePriority, ret == 0 ? 0 : errno,
             ret == 0 ? "" : std::strerror(errno));
    ret = setsockopt(socket_.native_handle(), IPPROTO_IP, IP_TOS, &kVoiceTos, sizeof kVoiceTos);
    if (ret != 0) VRL_LOGI("send ping socket tos to %d ret:%d, msg:%s\n", kVoiceTos, errno, std::strerror(errno));
    // armTimer uses timer_ unchecked, so start() may be called only after open() has succeeded.
    timer_ = std::make_shared<vrl::SteadyTimer>(io_);
    return true;
}

// Only root may open raw sockets; trying as anyone else would only log a
// second refusal.
bool VRLGatewayPinger::openRaw() {
    if (geteuid() != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        VRL_LOGW("cannot open raw ping socket: %s", std::strerror(errno));
        return false;
    }
    boost::system::error_code ec;
    socket_.assign(boost::asio::generic::datagram_protocol(AF_INET, IPPROTO_ICMP), fd, ec);
    // The socket owns fd only once assign succeeds, so on failure it must be closed here or it
    // would leak.
    if (ec) {
        ::close(fd);
        VRL_LOGW("cannot use raw ping socket: %s", ec.message().c_str());
        return false;
    }
    // From here on handleReceive compares identifiers, which it skips for a datagram socket.
    raw_ = true;
    VRL_LOGI("ping uses a raw socket");
    return true;
}

// Keeps the low 16 bits of the process id: 70000 becomes 4464.
uint16_t VRLGatewayPinger::identifier() { return static_cast<uint16_t>(getpid()); }

// Lays out type and code, checksum, identifier and sequence in the first 8 bytes, then the
// wall-clock time as seconds and microseconds, then a counting pattern. 1500000 µs is stored as 1
// and 500000; byte 16 holds 8, byte 17 holds 9.
std::vector<uint8_t> VRLGatewayPinger::echoRequest(uint16_t id, uint16_t sequence, int64_t wallUs) {
    std::vector<uint8_t> request(kRequestBytes, 0);
    uint8_t* p = request.data();
    p[0] = kEchoRequest;
    vrl::writeBE16(p + 4, id);
    vrl::writeBE16(p + 6, sequence);
    vrl::writeBE32(p + kStampSecondsAt, static_cast<uint32_t>(wallUs / kMicrosPerSecond));
    vrl::writeBE32(p + kStampMicrosAt, static_cast<uint32_t>(wallUs % kMicrosPerSecond));
    for (size_t i = kPatternAt; i < kRequestBytes; ++i) p[i] = static_cast<uint8_t>(i - kIcmpHeader);
    // Must come last: the checksum covers the whole request, and its own two bytes are still zero
    // at this point.
    vrl::writeBE16(p + 2, checksum(p, kRequestBytes));
    return request;
}

void VRLGatewayPinger::start() {
    VRL_LOGI("Starting ping %s every 100ms to fix macOS udp sending block", host_.c_str());
    // Cleared first, because both the timer handler and startReceive give up while it is set.
    stopped_ = false;
    send();
    armTimer();
    // exchange returns the former value, so a second start() adds no second receive into the same
    // reply_ buffer.
    if (!receiving_.exchange(true))
        startReceive();
    else
        VRL_LOGI("ping recv already started\n");
}

void VRLGatewayPinger::armTimer() {
    timer_->expires_after(std::chrono::milliseconds(kIntervalMs));
    // The weak pointer keeps the repeating timer from holding the pinger alive. The next wait is
    // armed only after the handler has sent, so a late handler delays later pings instead of
    // bunching them.
    timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->stopped_) return;
        self->send();
        self->armTimer();
    });
}

// Uses the mask as a ring: sequence numbers kMaskBits apart share a bit. Bit 70 is position 6 of
// mask[1].
void VRLGatewayPinger::setBit(uint64_t mask[2], uint16_t seq, bool on) {
    const int bit = seq % kMaskBits;
    const uint64_t m = uint64_t{1} << (bit % 64);
    if (on)
        mask[bit / 64] |= m;
    else
        mask[bit / 64] &= ~m;
}

void VRLGatewayPinger::send() {
    uint16_t seq = 0;
    int64_t sentAt = 0;
    {
        vrl::LockGuard lk(mutex_);
        seq = ++sequence_;
        prevSendTime_ = lastSendTime_;
        lastSendTime_ = sentAt = vrl::KitClock::steadyMs();
        setBit(sentMap_, seq, true);
        // The bit may still be set from the sequence that used it one ring earlier; left alone, it
        // would count this ping as answered.
        setBit(receivedMap_, seq, false);
        // With the last answer too far behind the previous send, the old round-trip time no longer
        // describes the link, so it goes back to unknown.
        if (sendCompletions_ > kStaleAfterSends && prevSendTime_ - lastAnswerTime_ > kStaleAnswerMs) rtt_ = -1;
    }
    // The wall-clock stamp only fills the packet; round-trip times come from the steady clock,
    // which time adjustments do not move.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The handler holds the request as well, because Asio does not copy the bytes and they must
    // live until the send completes.
    auto request = std::make_shared<std::vector<uint8_t>>(
        echoRequest(identifier(), seq, static_cast<int64_t>(tv.tv_sec) * kMicrosPerSecond + tv.tv_usec));
    // sentAt travels with the handler since a later send may overwrite lastSendTime_ before this
    // one completes.
    socket_.async_send_to(boost::asio::buffer(*request), target_,
                          [self = shared_from_this(), request, seq, sentAt](const boost::system::error_code& ec,
                                                                             size_t bytes) {
                              self->handleSend(ec, bytes, seq, sentAt);
                          });
}

void VRLGatewayPinger::handleSend(const boost::system::error_code& ec, size_t bytes, uint16_t seq, int64_t sentAt) {
    if (!ec && bytes > 0) {
        ++sendCompletions_;
        return;
    }
    const int before = errcnt_.fetch_add(1);
    const int errcnt = before + 1;
    const int64_t diff = vrl::KitClock::steadyMs() - sentAt;
    const int e = ec.value();
    // A refusal, or a host-down or unreachable error that took at least kErrorAnswerMinMs, counts
    // as an answer. The same two host errors arriving sooner are treated as ordinary send
    // failures.
    const bool answer = ec.category() == boost::system::system_category() &&
                        (e == ECONNREFUSED || ((e == EHOSTDOWN || e == EHOSTUNREACH) && diff >= kErrorAnswerMinMs));
    if (answer) {
        // Logs the counts 1, 301, 601 and so on.
        if (errcnt % kErrorLogRatio == 1)
            VRL_LOGI("(1/%d) Send ping to %s with %lu byte res: %s %d (%s). %p.diff:%lld\n", kErrorLogRatio,
                     host_.c_str(), static_cast<unsigned long>(bytes), ec.category().name(), e, ec.message().c_str(),
                     static_cast<void*>(this), static_cast<long long>(diff));
        vrl::LockGuard lk(mutex_);
        lastAnswerTime_ = vrl::KitClock::steadyMs();
        // Stored negated, which sets it apart from an echo time: an error after 30 ms gives -30.
        rtt_ = static_cast<int>(-diff);
        setBit(receivedMap_, seq, true);
        updateLoss(diff);
    } else {
        const int ratio = failureLogRatio(before, errcnt);
        // Ratio 1 needs its own test, because a remainder by 1 is 0 and would not match.
        if (ratio > 0 && (ratio == 1 || errcnt % ratio == 1))
            VRL_LOGI("(1/%d) WARN:Send ping to %s with %lu byte res: %s %d (%s). %p.diff:%lld\n", ratio, host_.c_str(),
                     static_cast<unsigned long>(bytes), ec.category().name(), e, ec.message().c_str(),
                     static_cast<void*>(this), static_cast<long long>(diff));
    }
    ++sendCompletions_;
}

void VRLGatewayPinger::startReceive() {
    // Clearing receiving_ as the loop ends lets a later start() begin a new one.
    if (stopped_) {
        receiving_ = false;
        return;
    }
    socket_.async_receive(boost::asio::buffer(reply_),
                          [weak = weak_from_this()](const boost::system::error_code& ec, size_t bytes) {
                              if (auto self = weak.lock()) self->handleReceive(ec, bytes);
                          });
}

void VRLGatewayPinger::handleReceive(const boost::system::error_code& ec, size_t bytes) {
    if (stopped_) {
        receiving_ = false;
        return;
    }
    if (ec || bytes == 0) {
        if (ec)
            VRL_LOGI("Receiving ping result to %s failed: %s:%d. message:%s", host_.c_str(), ec.category().name(),
                     ec.value(), ec.message().c_str());
        // An aborted receive or a closed socket ends the loop; after other errors, or an empty
        // packet, it goes on receiving.
        if (ec == boost::asio::error::operation_aborted || !socket_.is_open()) {
            receiving_ = false;
            return;
        }
        startReceive();
        return;
    }
    // A raw-style reply starts with the IPv4 header; a datagram socket's does not.
    size_t off = 0;
    // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes. An
    // echo reply without an IP header starts with type 0, so it cannot pass for version 4.
    if (bytes >= kMinIpHeader + kIcmpHeader && (reply_[0] >> 4) == 4) off = static_cast<size_t>(reply_[0] & 0x0F) * 4;
    // A raw socket sees every echo reply reaching the machine: only ours count.
    const bool ours = !raw_ || (bytes >= off + kIcmpHeader &&
                                static_cast<uint16_t>((reply_[off + 4] << 8) | reply_[off + 5]) == identifier());
    // The length is checked again because IP options can push the ICMP header up to 60 bytes in.
    if (ours && bytes >= off + kIcmpHeader && reply_[off] == kEchoReply && reply_[off + 1] == 0)
        accept(static_cast<uint16_t>((reply_[off + 6] << 8) | reply_[off + 7]));
    startReceive();
}

void VRLGatewayPinger::accept(uint16_t r) {
    vrl::LockGuard lk(mutex_);
    ++replies_;
    const int64_t now = vrl::KitClock::steadyMs();
    lastAnswerTime_ = now;
    // Example of the wrap: last sent 2 and reply 65535 give a distance of 3. A reply numbered
    // ahead of the last send wraps to a very large distance.
    const uint16_t s = sequence_;
    // Distances wrap at 16 bits, so a sequence past 65535 still measures right.
    const int behind = static_cast<uint16_t>(s - r);
    const int64_t interval = lastSendTime_ - prevSendTime_;
    int64_t rtt = 0;
    // Only the last two send times are kept, so older ones are estimated from their spacing. With
    // interval 100, a reply 3 behind and the previous send 40 ms ago, the result is 40 + 2 * 100 =
    // 240. Beyond kMaxInFlight the estimate stops growing.
    if (behind == 0)
        rtt = now - lastSendTime_;
    else if (behind == 1)
        rtt = now - prevSendTime_;
    else if (behind > kMaxInFlight)
        rtt = now - prevSendTime_ + kMaxInFlight * interval;
    else
        rtt = now - prevSendTime_ + (behind - 1) * interval;
    rtt_ = static_cast<int>(rtt);
    // A reply older than the ring must not set a bit that now belongs to a newer sequence.
    if (behind < kMaskBits) setBit(receivedMap_, r, true);
    updateLoss(rtt);
}

// Estimates loss among the pings that should have been answered by now, leaving out the k newest
// as still in flight. With 100 sent, 90 answered, elapsed 250 and interval 100, k is 3 if the cap
// allows it, m is 97 and the result is 7. Returns -1 while too little is known.
int VRLGatewayPinger::lossPercent(const uint64_t sent[2], const uint64_t received[2], int64_t elapsed,
                                  int64_t interval) {
    const int n = __builtin_popcountll(sent[0]) + __builtin_popcountll(sent[1]);
    if (n < kMinSentForLoss) return -1;
    int64_t k = interval > 0 ? elapsed / interval + 1 : 1;
    k = std::min<int64_t>(std::max<int64_t>(k, 0), kMaxInFlight);
    const int a = __builtin_popcountll(received[0]) + __builtin_popcountll(received[1]);
    // No answer at all reads as unknown, not as 100 percent loss.
    if (a == 0) return -1;
    const int m = n - static_cast<int>(k);
    // Covers more answers than expected and, since a is at least 1 here, also keeps m positive for
    // the division.
    if (m - a <= 0) return 0;
    return (m - a) * 100 / m;
}

// The caller must hold mutex_, as handleSend and accept do.
void VRLGatewayPinger::updateLoss(int64_t elapsed) {
    const int64_t interval = lastSendTime_ - prevSendTime_;
    // Two sends within the same millisecond give no spacing to work with, so the previous loss
    // value stays.
    if (interval == 0) return;
    lossPercent_ = lossPercent(sentMap_, receivedMap_, elapsed, interval);
}

int VRLGatewayPinger::localLoss() const {
    // Requires five completed sends and one accepted echo reply. Errors taken as answers do not
    // raise replies_, so they alone leave the result at -1.
    if (sendCompletions_ <= 4 || replies_ == 0) return -1;
    return lossPercent_.load();
}

// ---- the process-wide pinger ----------------------------------------------------

namespace vrl_pinger {

bool gatewayTrafficAllowed() { return OXDebugConfig::Instance().getBool("net.gateway_traffic", false); }

// Returns an owning copy, so the caller's pinger stays valid even if closePinger drops the
// registered one meanwhile.
std::shared_ptr<VRLGatewayPinger> current() {
    vrl::LockGuard lk(gMutex);
    return gPinger;
}

// Lifts only the wait between creations; a registered pinger stays in place.
void resetForTesting() {
    vrl::LockGuard lk(gMutex);
    gEverInit = false;
    gLastInit = 0;
}

// Checks and reserves the attempt under the lock, then creates the pinger in a task on io. alive
// and pickTarget therefore run later, on a thread that runs io, and what they capture must still
// be valid then.
void startPinger(const std::shared_ptr<boost::asio::io_context>& io, std::function<std::string()> pickTarget,
                 std::function<bool()> alive) {
    if (!io || !gatewayTrafficAllowed()) return;
    {
        vrl::LockGuard lk(gMutex);
        if (gPinger && &gPinger->context() == io.get()) return;
        // A pinger on another context keeps its place while both it and that context are running.
        if (gPinger && !gPinger->stopped() && !gPinger->context().stopped()) return;
        gPinger.reset();
        const int64_t now = vrl::KitClock::steadyMs();
        if (gEverInit && now - gLastInit < kCreateEveryMs) return;
        gEverInit = true;
        // Recorded before the pinger exists, so an attempt that fails also blocks new ones for 15
        // seconds.
        gLastInit = now;
    }
    boost::asio::post(*io, [io, pickTarget = std::move(pickTarget), alive = std::move(alive)] {
        if (io->stopped() || !alive()) return;
        const std::string target = pickTarget();
        if (target.empty()) return;
        auto pinger = VRLGatewayPinger::create(*io, target);
        if (!pinger) return;
        {
            vrl::LockGuard lk(gMutex);
            gPinger = pinger;
        }
        pinger->start();
    });
}

void closePinger(boost::asio::io_context* io) {
    std::shared_ptr<VRLGatewayPinger> gone;
    {
        vrl::LockGuard lk(gMutex);
        if (!gPinger) return;
        // Only the context that the pinger runs on may close it; another component's call leaves
        // it untouched.
        if (&gPinger->context() != io) {
            VRL_LOGI("pinger isn't actived by me. %p,%p", static_cast<void*>(&gPinger->context()),
                     static_cast<void*>(io));
            return;
        }
        // Moved out so that stop(), and possibly the destructor, run without gMutex held.
        gone = std::move(gPinger);
    }
    gone->stop();
    VRL_LOGI("closing pinger");
}

// Picks the address to ping: the gateway if known, otherwise a guessed neighbour of the local
// address, with a relay host when no local address is usable. An empty result means there is
// nothing to ping.
std::string chooseTarget(const std::string& local, const std::string& gateway,
                         const std::vector<std::string>& relayHosts) {
    if (local.empty() || local == "0.0.0.0") {
        VRL_LOGW("Cannot find local ip by socket. Try using relay address as ping address");
        return relayHosts.empty() ? std::string() : relayHosts.back();
    }
    if (!gateway.empty()) {
        VRL_LOGI("using gateway address to pinger. %s", gateway.c_str());
        return gateway;
    }
    const size_t dot = local.rfind('.');
    // Without a last part to replace, no neighbour can be formed. This case takes the first relay,
    // the missing-address case above the last.
    if (dot == std::string::npos || dot + 1 == local.size()) {
        VRL_LOGE("Cannot change local address %s to proxy address.", local.c_str());
        return relayHosts.empty() ? std::string() : relayHosts.front();
    }
    // Assumes that the router has .1 in the local network: a local address ending in .7 gives .1.
    // One that itself ends in .1 gives .2, so the host does not ping itself.
    return local.substr(0, dot) + (local.substr(dot) == ".1" ? ".2" : ".1");
}

}  // namespace vrl_pinger
