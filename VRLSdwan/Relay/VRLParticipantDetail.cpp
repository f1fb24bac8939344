#include "VRLSdwan/Relay/VRLParticipantDetail.h"

#include <sys/random.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"
#include "VRLSdwan/Relay/PeerAddress.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

VRLParticipantDetail::VRLParticipantDetail()
    : probeNonce(freshProbeNonce()), createTime(vrl::KitClock::wallMs()), upLastReportTime(vrl::KitClock::wallMs()) {}

uint64_t VRLParticipantDetail::freshProbeNonce() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof(v), 0) != static_cast<ssize_t>(sizeof(v))) {
        std::random_device rd;
        v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    return v & ((uint64_t{1} << kProbeNonceBits) - 1);
}

void VRLParticipantDetail::analyseOuterIpFromRelay() {
    vrl::LockGuard lk(mutex);
    const size_t n = _outerIpFromRelay.size();
    if (n < 2) {
        isSymmetric = false;
        canPortDetect = false;
        return;
    }
    if (n > kMaxRelayAddresses) {
        VRL_LOG_SAMPLED(
            VRL_LOGW,
            "p2p: perhaps incorrect _outerIpFromRelay:%d for participant:%lld, count cannot > num of relay, "
            "typically 8",
            static_cast<int>(n), uid.load());
        return;
    }
    std::set<std::string> ips;
    std::set<std::string> addresses;
    std::vector<uint16_t> ports;
    for (const auto& [tid, entry] : _outerIpFromRelay) {
        (void)tid;
        std::vector<std::string> parts;
        split(entry, ':', std::back_inserter(parts));
        if (parts.size() != 2) {
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: incorrect turnInfo outerIp:%s for participant:%lld", entry.c_str(),
                            uid.load());
            continue;
        }
        unsigned long port = 0;
        try {
            port = std::stoul(parts[1]);
        } catch (const std::exception&) {
            port = 0;
        }
        ips.insert(parts[0]);
        addresses.insert(entry);
        if (port == 0)
            VRL_LOG_SAMPLED(VRL_LOGW, "skip bad outer ip port %s for ParticipantDetail:%lld", entry.c_str(),
                            uid.load());
        else
            ports.push_back(static_cast<uint16_t>(port));
    }
    if (addresses.size() != n) {
        isSymmetric = false;
        canPortDetect = false;
        return;
    }
    isSymmetric = true;
    bool detect = false;
    if (ips.size() == 1 && ports.size() >= 3) {
        std::sort(ports.begin(), ports.end());
        for (size_t i = 0; i + 2 < ports.size() && !detect; ++i)
            detect = ports[i + 1] - ports[i] < kPortDetectStep && ports[i + 2] - ports[i + 1] < kPortDetectStep;
    }
    canPortDetect = detect;
}

std::shared_ptr<VRLMetrixDataUp> VRLParticipantDetail::metrixProcess(const VRLUdpMessage& message) {
    const int32_t c = upCount;
    const uint16_t seq = message.tseq;
    if (c == 0) {
        upMaxTseq = static_cast<int16_t>(seq);
        upMinTseq = seq;
        upTid = message.tid;
        upCount = 1;
        return nullptr;
    }
    upCount = c + 1;
    const int16_t aboveMax = static_cast<int16_t>(seq - static_cast<uint16_t>(upMaxTseq));
    const int16_t belowMin = static_cast<int16_t>(upMinTseq - seq);
    if (aboveMax > kUpWindowJump || belowMin > kUpWindowJump) {
        upCount = 0;
        return nullptr;
    }
    if (aboveMax > 0) upMaxTseq = static_cast<int16_t>(seq);
    if (belowMin > 0) upMinTseq = seq;
    if (message.tid != upTid) {
        upCount = 0;
        return nullptr;
    }
    const int64_t now = vrl::KitClock::wallMs();
    const int64_t d = now - upLastReportTime;
    if (d > kUpReportMinMs && (c > kUpReportCount || (c >= kUpReportSlowCount && d > kUpReportSlowMs))) {
        upLastReportTime = now;
        auto up = VRLMetrixDataUp::init();
        up->tid = upTid.load();
        // Members send through a peer relay in pairs sharing one sequence.
        up->expected = static_cast<int16_t>(2 * static_cast<uint16_t>(static_cast<uint16_t>(upMaxTseq) - upMinTseq));
        up->received = static_cast<int16_t>(c + 1);
        upCount = 0;
        return up;
    }
    return nullptr;
}

void VRLParticipantDetail::storeAddresses(int tid, const std::string& outer, const std::string& inner) {
    vrl::LockGuard lk(mutex);
    _outerIpFromRelay[tid] = outer;
    innerIp = inner;
    outerAddress = outer;
}

void VRLParticipantDetail::resetToSeq(int32_t seq) {
    vrl::LockGuard lk(mutex);
    resetLocked(seq, freshProbeNonce());
}

void VRLParticipantDetail::resetLocked(int32_t seq, uint64_t nonce) {
    turnSeq = seq;
    _outerIpFromRelay.clear();
    p2pSuccess = false;
    probeNonce = nonce;
    probeReceived = 0;
    portDetectBase = 0;
    portDetectRounds = kPortDetectRounds;
    heldPath.reset();
    heldPathSocket.reset();
    // A new start noted before is at or below the new sequence: stale.
    newStart_.reset();
}

VRLParticipantDetail::Report VRLParticipantDetail::classifyReport(int tid, int32_t seq,
                                                                  const std::string& outer) const {
    vrl::LockGuard lk(mutex);
    const int32_t now = turnSeq;
    if (seq > now) return Report::kRise;
    // A relay keeps one registration per member and reports it in order, so
    // only the relay that reported the sequence now can tell of a new start;
    // another relay's lower report is one delivered late.
    const auto it = _outerIpFromRelay.find(tid);
    const bool reportedNow = it != _outerIpFromRelay.end();
    if (seq < now) return reportedNow ? Report::kNewStart : Report::kLate;
    // Before a path stands, a relay's move at the same sequence is simply
    // its newer report.
    return reportedNow && p2pSuccess && it->second != outer ? Report::kNewStart : Report::kCurrent;
}

VRLParticipantDetail::NewStart VRLParticipantDetail::noteNewStart(int tid, int32_t seq, const std::string& outer,
                                                                  const std::string& inner) {
    vrl::LockGuard lk(mutex);
    if (!newStart_ || newStart_->seq != seq) {
        NewStart fresh;
        fresh.seq = seq;
        fresh.nonce = freshProbeNonce();
        newStart_ = std::move(fresh);
    }
    newStart_->outer[tid] = outer;
    newStart_->inner = inner;
    return *newStart_;
}

std::optional<VRLParticipantDetail::NewStart> VRLParticipantDetail::newStart() const {
    vrl::LockGuard lk(mutex);
    return newStart_;
}

bool VRLParticipantDetail::answersFor(const NewStart& start, const std::string& from) {
    // At an address a relay reported, or, behind a symmetric NAT (the
    // relays saw it at several ports of one IP), at any port of that IP:
    // the same rule a first path follows.
    if (from.empty()) return false;
    if (from == start.inner) return true;
    const std::string ip = peeraddr::ipOf(from);
    bool sameIp = false;
    std::set<std::string> addresses;
    for (const auto& [tid, a] : start.outer) {
        (void)tid;
        if (a == from) return true;
        sameIp = sameIp || peeraddr::ipOf(a) == ip;
        addresses.insert(a);
    }
    return sameIp && addresses.size() >= 2;
}

bool VRLParticipantDetail::adoptNewStart(const ProbeProof* proof, const std::string& from,
                                         const std::shared_ptr<VirtualChannel>& k,
                                         const std::shared_ptr<VirtualUdpSocket>& s) {
    vrl::LockGuard lk(mutex);
    if (!newStart_) return false;
    if (proof) {
        if (proof->peerSeq != newStart_->seq || proof->nonce != newStart_->nonce) return false;
        if (!answersFor(*newStart_, from)) {
            // The first such answer waits for the relays' next report.
            if (k && !newStart_->held && isNewStartIpLocked(peeraddr::ipOf(from))) {
                newStart_->held = k;
                newStart_->heldSocket = s;
                newStart_->heldFrom = from;
                newStart_->heldProof = *proof;
            }
            return false;
        }
    }
    adoptLocked();
    return true;
}

std::optional<VRLParticipantDetail::HeldPath> VRLParticipantDetail::adoptHeldNewStart() {
    vrl::LockGuard lk(mutex);
    if (!newStart_ || !newStart_->held || !answersFor(*newStart_, newStart_->heldFrom)) return std::nullopt;
    HeldPath held{newStart_->held, newStart_->heldSocket, newStart_->heldProof};
    adoptLocked();
    return held;
}

void VRLParticipantDetail::adoptLocked() {
    NewStart n = std::move(*newStart_);
    resetLocked(n.seq, n.nonce);
    // The lowest path index's address stands for the member, as the first
    // report would.
    int32_t first = -1;
    for (const auto& [tid, a] : n.outer) {
        _outerIpFromRelay[tid] = a;
        if (first < 0 || tid < first) {
            first = tid;
            outerAddress = a;
        }
    }
    innerIp = n.inner;
}

bool VRLParticipantDetail::isNewStartIp(const std::string& ip) const {
    vrl::LockGuard lk(mutex);
    return isNewStartIpLocked(ip);
}

bool VRLParticipantDetail::isNewStartIpLocked(const std::string& ip) const {
    if (ip.empty() || !newStart_) return false;
    if (peeraddr::ipOf(newStart_->inner) == ip) return true;
    for (const auto& [tid, a] : newStart_->outer) {
        (void)tid;
        if (peeraddr::ipOf(a) == ip) return true;
    }
    return false;
}

bool VRLParticipantDetail::confirmPath(const std::shared_ptr<VirtualChannel>& k, int32_t peerSeq, uint64_t nonce,
                                       int64_t nowMs) {
    // Under the lock resetToSeq takes: a rise after the check refuses here,
    // one after this step unconfirms there.
    vrl::LockGuard lk(mutex);
    if (turnSeq != peerSeq || probeNonce != nonce) return false;
    // The path is complete before it is announced: whoever sees the member
    // confirmed (the senders, the keep-alive, the path check of the next
    // datagram) finds its channel and its last receive time set.
    p2pChannel = k;
    lastRecvTime = nowMs;
    p2pSuccess = true;
    // The member proved itself at its sequence now.
    newStart_.reset();
    return true;
}

size_t VRLParticipantDetail::relayReports() const {
    vrl::LockGuard lk(mutex);
    return _outerIpFromRelay.size();
}

bool VRLParticipantDetail::holdPath(std::shared_ptr<VirtualChannel> k, const std::shared_ptr<VirtualUdpSocket>& s,
                                    const ProbeProof& proof) {
    // Under the lock resetToSeq takes to let a held path go: a hold made
    // after a rise is refused here, one made before it is let go there.
    vrl::LockGuard lk(mutex);
    if (proof.peerSeq != turnSeq || proof.nonce != probeNonce) return false;
    if (heldPath) return true;
    heldPath = std::move(k);
    heldPathSocket = s;
    heldProof = proof;
    return true;
}

std::optional<VRLParticipantDetail::HeldPath> VRLParticipantDetail::takeHeldPath() {
    vrl::LockGuard lk(mutex);
    if (!heldPath || _outerIpFromRelay.size() < 2) return std::nullopt;
    HeldPath held{std::move(heldPath), std::move(heldPathSocket), heldProof};
    heldPath.reset();
    heldPathSocket.reset();
    return held;
}

bool VRLParticipantDetail::isKnownIp(const std::string& ip) const {
    if (ip.empty()) return false;
    vrl::LockGuard lk(mutex);
    if (peeraddr::ipOf(innerIp) == ip || peeraddr::ipOf(outerAddress) == ip) return true;
    for (const auto& [tid, a] : _outerIpFromRelay) {
        (void)tid;
        if (peeraddr::ipOf(a) == ip) return true;
    }
    return false;
}

bool VRLParticipantDetail::isKnownAddress(const std::string& address) const {
    if (address.empty()) return false;
    vrl::LockGuard lk(mutex);
    if (innerIp == address || outerAddress == address) return true;
    for (const auto& [tid, a] : _outerIpFromRelay) {
        (void)tid;
        if (a == address) return true;
    }
    return false;
}

std::shared_ptr<VirtualChannel> VRLParticipantDetail::channel() const {
    vrl::LockGuard lk(mutex);
    return p2pChannel;
}

void VRLParticipantDetail::setChannel(std::shared_ptr<VirtualChannel> c) {
    vrl::LockGuard lk(mutex);
    p2pChannel = std::move(c);
}

std::string VRLParticipantDetail::innerAddress() const {
    vrl::LockGuard lk(mutex);
    return innerIp;
}
