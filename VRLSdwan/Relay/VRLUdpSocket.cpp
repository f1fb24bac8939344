/*
 * Runs a session's relay socket: it builds the relay records, starts, stops and restarts the
 * virtual socket beneath them, and counts what is sent. initWithRelayList puts server relays first
 * and peer slots behind them, creates the traffic counters and starts last. A start drops the old
 * channels, attaches the records to a new virtual socket and begins the registration checks; a
 * network change stops and starts again, and changeRelay swaps single records in place. One mutex
 * covers these steps and is taken again by nested calls, so it has to be recursive. Old virtual
 * sockets are closed on dispatch queues, not under that lock.
 */
#include "VRLSdwan/Relay/VRLUdpSocket.h"

#include <cinttypes>
#include <mutex>

#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Metrix/OXNetworkWithSrvRelayMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/DatagramAdmission.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpMessageMetrixFacts.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpSocketDelegate.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr double kKB = 1024.0;
constexpr double kMB = 1048576.0;
constexpr char kP2pPrefix[] = "p2p:";

}  // namespace

// The separator goes before each entry, so entries a and b joined with \",\" give \",a,b\". The
// second half of each pair is left out.
std::string joinPairVector(const std::vector<std::pair<std::string, std::string>>& v, const std::string& sep) {
    std::string out;
    for (const auto& p : v) out += sep + p.first;
    return out;
}

// Members are initialised in declaration order, not in the order written here: relayInfo has to be
// declared before p2pImpl and p2pImpl before admission, because each initialiser reads the earlier
// member.
VRLUdpSocket::VRLUdpSocket(std::shared_ptr<VRLMetrix> m, std::shared_ptr<UdpRelayInfo> info,
                           std::unique_ptr<Corbalith::RelayAuthHandler> handler, long long userId, long long session)
    : metrix(std::move(m)),
      uid(userId),
      sessionId(session),
      relayInfo(std::move(info)),
      p2pImpl(std::make_unique<VRLUdpSocketP2PRelayImpl>(relayInfo->p2p_enabled_ratio, userId, relayInfo, session)),
      admission(std::make_unique<DatagramAdmission>(userId, relayInfo, *p2pImpl,
                                                    [this](VRLRelayDetail& r) {
                                                        // Runs later, when admission asks, and takes the
                                                        // socket's lock because the record's answer
                                                        // bookkeeping may be touched only under it.
                                                        NLock lk(mutex);
                                                        return r.awaitsRegistrationAnswer(vrl::KitClock::steadyMs());
                                                    })),
      authHandler(std::move(handler)) {
    // Copied once per socket, so a later change of the default does not by itself alter a socket
    // that already exists.
    requireEncryptedMedia = vrl::settings::relay::requireEncryptedMedia.get();
}

void VRLUdpSocket::setRequireEncryptedMediaByDefault(bool require) {
    vrl::settings::relay::requireEncryptedMedia.set(require);
}
bool VRLUdpSocket::requireEncryptedMediaByDefault() { return vrl::settings::relay::requireEncryptedMedia.get(); }

// The handler is moved out of the caller's reference, which is null afterwards. A null handler is
// accepted and skips the key generation.
std::shared_ptr<VRLUdpSocket> VRLUdpSocket::initWithRelayList(const std::shared_ptr<VRLMetrix>& metrix,
                                                              std::shared_ptr<UdpRelayInfo> relayInfo,
                                                              std::unique_ptr<Corbalith::RelayAuthHandler>& handler,
                                                              long long uid, long long sessionId,
                                                              std::shared_ptr<VRLNetworkState> networkState,
                                                              bool encryptPayload) {
    VRL_LOGI("init udp socket with uid %lld session %lld...\n", uid, sessionId);
    std::shared_ptr<VRLUdpSocket> s(new VRLUdpSocket(metrix, relayInfo, std::move(handler), uid, sessionId));
    if (s->authHandler) s->authHandler->generateMyNewEccKey();
    s->encryptPayload = encryptPayload;

    auto& list = relayInfo->srv_udp_relay_list;
    if (list.size() > static_cast<size_t>(kMaxServerRelays)) {
        // Path arrays hold 8 relays and 8 peer slots: the rest cannot be addressed.
        VRL_LOGW("relay list of %d entries cut to %d", static_cast<int>(list.size()), kMaxServerRelays);
        // Cut before the records are made, so that list, count and records agree from the start.
        list.resize(kMaxServerRelays);
    }
    for (size_t i = 0; i < list.size(); ++i) {
        // Appended in list order, so a record's index equals its place in srv_udp_relay_list.
        // changeRelay uses one number for both.
        relayInfo->appendDetail(s->makeServerRelay(list[i].first, list[i].second, static_cast<int>(i)));
        VRL_LOGI("added relay %s to relay detail idx %d with pub %s\n", list[i].first.c_str(), static_cast<int>(i),
                 list[i].second.c_str());
    }
    const int count = static_cast<int>(list.size());
    if (count != relayInfo->srv_udp_relay_cnt.load()) {
        VRL_LOGW("Adjust relay info srv_udp_relay_cnt %d to real srv_udp_relay_list.size: %d",
                 relayInfo->srv_udp_relay_cnt.load(), count);
        relayInfo->srv_udp_relay_cnt = count;
    }
    if (relayInfo->p2p_enabled_ratio > 0) {
        for (int o = 0; o < kPeerSlots; ++o) {
            // Peer slots continue the numbering behind the server relays: with three of those,
            // p2p:0 gets index 3 and p2p:2 gets index 5. This is why the count is settled first.
            const int index = count + o;
            auto slot = std::make_shared<VRLRelayDetail>(
                std::make_shared<const std::string>(kP2pPrefix + std::to_string(o)), static_cast<uint8_t>(index), "",
                true);
            // A record already at this index gives way to the slot; otherwise the slot is
            // appended, so that position and index stay equal.
            if (index < relayInfo->relayDetailCount()) {
                const auto old = relayInfo->replaceDetail(index, slot);
                VRL_LOGW("replacing relayDetail %d %s to p2p:%d %s", index, old ? old->address->c_str() : "", o,
                         slot->address->c_str());
            } else {
                relayInfo->appendDetail(slot);
            }
        }
    }
    s->networkState = std::move(networkState);
    // Held weakly so the callback does not prolong the network state's life; once that is gone the
    // status reads 0.
    std::weak_ptr<VRLNetworkState> weakState = s->networkState;
    s->p2pImpl->reachabilityStatus = [weakState] {
        const auto ns = weakState.lock();
        return ns ? ns->reachabilityStatus() : 0;
    };
    if (s->networkState) {
        // The socket owns this connection, so the handler must not own the socket in turn. A
        // signal that arrives after the socket is gone does nothing.
        std::weak_ptr<VRLUdpSocket> weak = s;
        s->reachabilityConnection = s->networkState->changeSignal.connect([weak] {
            if (auto self = weak.lock()) self->onReachabilitySignal();
        });
    }
    // The traffic counters exist before the socket's threads start: its
    // register timer sends, and every send counts.
    std::weak_ptr<VRLUdpSocket> weakSelf = s;
    // The counters belong to the socket and are given this factory. A strong pointer in it could
    // close a cycle that keeps the destructor from ever running.
    OXNetworkMetrix::TimerFactory factory = [weakSelf]() -> OXNetworkMetrix::TimerPtr {
        auto self = weakSelf.lock();
        return self ? self->trafficTick() : nullptr;
    };
    if (relayInfo->p2p_enabled_ratio < 1)
        s->trafficMetrix = OXNetworkWithSrvRelayMetrix::init(factory, count);
    else {
        auto peers = OXNetworkWithP2pRelayMetrix::init(factory, count, kPeerSlots);
        // The peer implementation and the socket share one counter object, so what both count ends
        // up in the same totals.
        s->p2pImpl->setTrafficMetrix(peers);
        s->trafficMetrix = peers;
    }
    // Starting uses shared_from_this, which needs an object already held by a shared_ptr; the
    // constructor therefore could not do it.
    s->startUdpSocket();
    return s;
}

std::shared_ptr<VRLRelayDetail> VRLUdpSocket::makeServerRelay(const std::string& address, const std::string& pub,
                                                              int index) {
    // The record parses host and port and logs a malformed address itself.
    return std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>(address), static_cast<uint8_t>(index),
                                            pub, false);
}

// Catches a socket let go without stopUdpSocket. The delayed close queued by innerStopSocket holds
// the virtual socket and not this object, so it can still run after the destructor has ended.
VRLUdpSocket::~VRLUdpSocket() {
    bool running;
    {
        NLock lk(mutex);
        running = static_cast<bool>(socket);
    }
    if (running) {
        VRL_LOGE("You should call stopUdpSocket before it's desctructor. %lld\n", uid);
        innerStopSocket();
        NLock lk(mutex);
        socket.reset();
    }
    reachabilityConnection.disconnect();
    if (trafficMetrix) {
        trafficMetrix->stop();
        auto line = [](const BytesMetrix& b) {
            // An empty counter is reported as zeros instead of being asked for its average,
            // minimum, maximum or median. 512 samples averaging 2048 bytes show as 1.00 MB in
            // total and 2.0 KB on average.
            const double avg = b.count() > 0 ? b.avg() : 0.0;
            return std::array<double, 5>{avg * b.count() / kMB, avg / kKB, b.count() > 0 ? b.min() / kKB : 0.0,
                                         b.count() > 0 ? b.max() / kKB : 0.0, b.count() > 0 ? b.median() / kKB : 0.0};
        };
        const auto in = line(trafficMetrix->inBytes);
        const auto out = line(trafficMetrix->outBytes);
        VRL_LOGI("udp socket %lld history (total,avg,min,max,median):\n IN: %.2f MB, %.1f KB, %.1f KB, %.1f KB, "
                 "%.1fKB;\n OUT: %.2f MB, %.1f KB, %.1f KB, %.1f KB, %.1fKB; \n%s",
                 uid, in[0], in[1], in[2], in[3], in[4], out[0], out[1], out[2], out[3], out[4],
                 trafficMetrix->historyPercentLog().c_str());
        trafficMetrix->reset();
    }
}

// Returns a shared copy, so the caller can go on using this virtual socket after the lock is
// released, even if a restart replaces the member meanwhile.
std::shared_ptr<VirtualUdpSocket> VRLUdpSocket::virtualSocket() const {
    NLock lk(mutex);
    return socket;
}

int VRLUdpSocket::registerCheckCountNowForTesting() const { return registerCheckCount.load(); }

void VRLUdpSocket::setDelegate(std::shared_ptr<VRLUdpSocketDelegate> d) {
    vrl::LockGuard lk(delegateMutex_);
    delegate_ = std::move(d);
}

// The copy keeps the delegate alive for the caller's call, which then runs without delegateMutex_
// held.
std::shared_ptr<VRLUdpSocketDelegate> VRLUdpSocket::delegate() const {
    vrl::LockGuard lk(delegateMutex_);
    return delegate_;
}

// Holds the lock from beginning to end, so another thread that needs it sees either the old socket
// or a fully started new one.
void VRLUdpSocket::startUdpSocket() {
    NLock lk(mutex);
    vrl::Random::reseedFromSystem();
    const int seq = ++p2pImpl->currentTurnSeq;
    VRL_LOGI("start udp socket...%lld %lld, %d\n", uid, sessionId, seq);
    isStarting = true;
    // Clears the flag on every way out. It is declared after the lock and so destroyed before it:
    // a thread that then gets the mutex finds isStarting false, which stopUdpSocket relies on.
    struct Guard {
        std::atomic<bool>& flag;
        ~Guard() { flag = false; }
    } guard{isStarting};

    // A socket passed through innerStopSocket can still be open here, because its close is
    // delayed. On a network change close() may thus be asked for twice, and it has to bear that.
    if (socket && socket->isOpen()) {
        if (trafficMetrix) trafficMetrix->stop();
        if (registerTimer) registerTimer->cancel();
        registerTimer.reset();
        // Closing joins the old socket's receive threads, which may be waiting
        // for this object's lock: the pool closes it once the lock is free.
        std::shared_ptr<VirtualUdpSocket> old = socket;
        VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, [old] { old->close(); });
    }
    socket = createForUdp();
    const auto records = relayInfo->details();
    if (!records.empty())
        VRL_LOGI("relay [0] %s is p2p:%d", records[0]->address->c_str(), records[0]->isP2pRelay ? 1 : 0);
    // These channels belong to the socket being replaced, so they go before the records are handed
    // to the new one.
    for (const auto& r : records) r->channel.reset();
    socket->addRelays(records);
    socket->startForUdp(sessionId, shared_from_this());
    VRL_LOGI("socket started. %p\n", static_cast<void*>(socket.get()));
    // Registrations and the members behind peer slots do not carry over. This has to happen before
    // the registration checks start, or they would meet flags from the previous socket.
    for (const auto& r : records) {
        r->registered = false;
        r->setParticipant(nullptr);
    }
    VRL_LOGI("start turn reg...\n");
    startCheckTurnRegister();
    p2pImpl->set_all_turnParticipant_false(false);
    p2pImpl->onSocketStart(*this);
    // trafficTick logs its figures only while this is false.
    if (trafficMetrix) trafficMetrix->stopped = false;
}

// Copes with being called from inside a start, where resetting the socket would pull it away from
// the code that is still setting it up.
void VRLUdpSocket::stopUdpSocket() {
    if (isStarting) {
        VRL_LOGW("WE Don't expect that reach here. IT MEANS we in the middle of startUdpSocket, but now called "
                 "stopUdpSocket. Wait 10ms to see if in the same thread or not.");
        VRLUtils::msleep(kStartWaitMs);
        // If another thread is starting, this waits until it has finished and cleared the flag. A
        // flag still set once the lock is held means the lock was re-entered by the starting
        // thread itself.
        NLock lk(mutex);
        if (isStarting) {
            VRL_LOGE("After sleep 10ms, isStarting is still true. It suggests that we are in the same thread of "
                     "startUdpSocket. Force send stopUdpSocket to a new thread and just return here.");
            // The stop runs on the dispatch pool, where it waits on the lock
            // for this start to end; it holds the socket weakly, so a socket
            // let go meanwhile is not kept for it.
            std::weak_ptr<VRLUdpSocket> weak = shared_from_this();
            VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, [weak] {
                if (auto self = weak.lock()) self->stopUdpSocket();
            });
            return;
        }
    }
    NLock lk(mutex);
    // Comes before the reset because it needs the pointer to send the unregistrations and to queue
    // the close.
    innerStopSocket();
    socket.reset();
}

// Unregisters, stops the timers and queues the close, but leaves `socket` set: the caller resets
// or replaces it. With no open socket it ends after stopping the counters.
void VRLUdpSocket::innerStopSocket() {
    NLock lk(mutex);
    VRL_LOGI("stop udp socket: %lld, %lld. %p", uid, sessionId, static_cast<void*>(socket.get()));
    if (trafficMetrix) trafficMetrix->stop();
    if (!socket || !socket->isOpen()) return;
    for (const auto& r : relayInfo->details()) {
        // An empty IP means the host has not resolved yet, so there is no registration to take
        // back; peer slots are passed over as well.
        if (!r->resolvedIp().empty() && !r->isP2pRelay) turnUnRegister(*r);
        // A coin toss per record: an even random number turns AuthDone into AuthRetry, an odd one
        // keeps it for the next start. Other states are left alone.
        if ((vrl::Random::u32() & 1u) == 0 && r->authState == AuthDone) r->authState = AuthRetry;
    }
    if (registerTimer) registerTimer->cancel();
    registerTimer.reset();
    auto old = socket;
    // The delay leaves the unregistrations sent above time to go out before the channels close.
    // The captured pointer keeps the virtual socket alive until then.
    VRLDispatch::sharedInst().scheduleOnQueue(
        VRLDispatch::sharedInst().SerialQ,
        [old] {
            VRL_LOGI("before sk close:%p", static_cast<void*>(old.get()));
            VRL_LOGI("%s", "");
            old->close();
        },
        kDelayedCloseMs);
}

// Moves the work to the pool, so the signalling thread does not wait for the socket's lock or for
// a restart.
void VRLUdpSocket::onReachabilitySignal() {
    std::weak_ptr<VRLUdpSocket> weak = shared_from_this();
    VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, [weak] {
        if (auto self = weak.lock()) self->reachabilityChanged();
    });
}

void VRLUdpSocket::reachabilityChanged() {
    VRL_LOGI("reachabilityChanged in VRLUdpSocket\n");
    {
        NLock lk(mutex);
        // Stop and start run under one hold of the lock, so no other thread can get in between.
        // While the network is unreachable the present socket is left as it is.
        if (networkState && networkState->isReachable()) {
            innerStopSocket();
            startUdpSocket();
        }
    }
    // Called after the lock is released, so a delegate that waits for another thread using this
    // socket does not block it. It is told of a loss of the network as well as a return.
    if (auto d = delegate()) d->reachabilityChanged();
    metrix->reachabilityChanged();
}

// Replaces server relays by index and cannot add any: with three entries, keys 0 to 2 are taken
// while -1 and 3 are logged and ignored.
void VRLUdpSocket::changeRelay(const RelayChange& change) {
    std::vector<int> changed;
    std::string changedText;
    int entries;
    {
        NLock lk(mutex);
        entries = static_cast<int>(relayInfo->srv_udp_relay_list.size());
    }
    for (const auto& [k, relay] : change) {
        if (k < 0) {
            VRL_LOGW("Received new relay but tid <0: %d:%s:%s. Force ignore this item.", k, relay.first.c_str(),
                     relay.second.c_str());
        } else if (k >= entries) {
            VRL_LOGW("Received new relay but tid > current size (%d): %d:%s:%s. Force ignore this item.", entries, k,
                     relay.first.c_str(), relay.second.c_str());
        } else {
            // The new entry is not compared with the present one, so an identical relay is still
            // replaced and registered afresh.
            changed.push_back(k);
            changedText += std::to_string(k) + ",";
        }
    }
    // No usable index remains, so the records stay and just the registration checks start again.
    if (changed.empty()) {
        std::string old;
        {
            NLock lk(mutex);
            old = joinPairVector(relayInfo->srv_udp_relay_list, ",");
        }
        VRL_LOGI("received change relay. But relay list is same. JUST DO check register.  old: %s", old.c_str());
        startCheckTurnRegister();
        return;
    }
    VRL_LOGI("Received change relay. changed index:%s", changedText.c_str());
    NLock lk(mutex);
    // Without an open socket the change ends here, before the list or any record has been touched.
    if (!socket || !socket->isOpen()) return;
    std::vector<std::shared_ptr<VRLRelayDetail>> fresh;
    for (int k : changed) {
        const auto& relay = change.at(k);
        auto record = makeServerRelay(relay.first, relay.second, k);
        // List entry and record change under the same lock, so whoever holds it sees them agree.
        relayInfo->srv_udp_relay_list[static_cast<size_t>(k)] = relay;
        const auto old = relayInfo->replaceDetail(k, record);
        VRL_LOGI("replaced relay from %s to %s:%s at relay detail idx %d\n", old ? old->address->c_str() : "",
                 relay.first.c_str(), relay.second.c_str(), k);
        // The old record is out of the table but still held here with its channel, which the
        // unregistration needs.
        if (old) turnUnRegister(*old);
        fresh.push_back(std::move(record));
    }
    // A fresh record starts with a null channel, and innerSend drops whatever is sent on one. The
    // records must therefore be attached before the registration checks start.
    socket->addRelays(fresh);
    startCheckTurnRegister();
}

void VRLUdpSocket::setActiveParticipants(std::shared_ptr<const ParticipantMap> members) {
    {
        NLock lk(mutex);
        activeParticipants = members;
    }
    // Called outside the lock; the shared map is const, so both holders can read it without
    // copying the members.
    p2pImpl->setActiveParticipants(std::move(members), relayInfo);
}

// Reached through the counters' timer factory. It does the periodic work and hands back the
// current virtual socket's timer, or null when that socket is missing or closed.
std::shared_ptr<vrl::SteadyTimer> VRLUdpSocket::trafficTick() {
    const auto s = virtualSocket();
    if (!s || !s->isOpen()) return nullptr;
    if (trafficMetrix && !trafficMetrix->stopped) {
        VRL_LOGI("Last second send %.1fKB receive %.1fKB.\n Send per type: %s\n Recv per type: %s\n%s %lld",
                 static_cast<double>(trafficMetrix->outBytes.lastValue()) / kKB,
                 static_cast<double>(trafficMetrix->inBytes.lastValue()) / kKB,
                 trafficMetrix->sendPerType.getNonZeroOfLast().c_str(),
                 trafficMetrix->recvPerType.getNonZeroOfLast().c_str(), trafficMetrix->percentLog().c_str(), uid);
    }
    if (relayInfo->p2p_enabled_ratio > 0) {
        p2pImpl->updateBandwidthMarginRatio(metrix ? metrix->bandwidthUp() : 0);
        // About every third tick: members that left, and the bandwidth check.
        constexpr uint32_t kTurnCheckOneIn = 3;
        if (vrl::Random::fastRandom() % kTurnCheckOneIn == 0) p2pImpl->checkTurnParticipants(s);
    }
    if (p2pImpl->onTrafficTick(s)) {
        // A peer-relay path went silent: a new turn sequence and a forced
        // registration bring fresh turn info from every relay.
        ++p2pImpl->currentTurnSeq;
        // Covers the server relays alone; the peer slots sit at the indexes behind them.
        for (int i = 0; i < relayInfo->serverRelayCount(); ++i)
            if (const auto r = relayInfo->detail(i)) turnRegister(r, true);
    }
    return s->getTimer();
}

namespace {

// Returns false and leaves the outputs untouched while there are no samples. The total is taken
// before the average is truncated: four samples averaging 10.5 give avg 10 and total 42.
template <class Counter>
bool readHistory(const Counter& c, long long& avg, long long& max, long long& total) {
    const int n = c.count();
    if (n < 1) return false;
    const double a = c.avg();
    avg = static_cast<long long>(a);
    max = static_cast<long long>(c.max());
    total = static_cast<long long>(a * n);
    return true;
}

}  // namespace

// Without counters or samples the caller's variables keep their values, so they should be
// initialised before the call.
void VRLUdpSocket::statisticsTrafficInBytes(long long& avg, long long& max, long long& total) const {
    if (trafficMetrix) readHistory(trafficMetrix->inBytes, avg, max, total);
}

void VRLUdpSocket::statisticsTrafficOutBytes(long long& avg, long long& max, long long& total) const {
    if (trafficMetrix) readHistory(trafficMetrix->outBytes, avg, max, total);
}

// The cast fails for counters without peer paths. Then, or before the first sample, the result is
// -1, which callers can tell from a measured 0.
long long VRLUdpSocket::totalTrafficP2pInBytes() const {
    const auto p = std::dynamic_pointer_cast<OXNetworkWithP2pRelayMetrix>(trafficMetrix);
    long long avg = 0, max = 0, total = -1;
    if (p && readHistory(p->p2pInBytes, avg, max, total)) return total;
    return -1;
}

long long VRLUdpSocket::totalTrafficP2pForwardOutBytes() const {
    const auto p = std::dynamic_pointer_cast<OXNetworkWithP2pRelayMetrix>(trafficMetrix);
    long long avg = 0, max = 0, total = -1;
    if (p && readHistory(p->p2pRelayForwardOut, avg, max, total)) return total;
    return -1;
}

// Gives -1 while this member is not marked as a relay, 0 once marked and 1 after a relay message
// was seen. Losing the mark clears the seen flag, so a later mark begins at 0 again.
int VRLUdpSocket::p2pRelayEnabled() {
    if (!p2pImpl || !p2pImpl->myselfRelayMarked()) {
        p2pRelayMsgSeen = false;
        return -1;
    }
    return p2pRelayMsgSeen ? 1 : 0;
}

bool VRLUdpSocket::canp2p(long long member) const { return p2pImpl && p2pImpl->canp2p(member); }

int VRLUdpSocket::peerRelayRatioForTesting(long long member) const {
    const auto p = p2pImpl ? p2pImpl->participant(member) : nullptr;
    return p && p->p2pRelayEnabled() ? p->relayRatio.load() : 0;
}

std::string VRLUdpSocket::localAddress() const {
    NLock lk(mutex);
    return localIp;
}

std::string VRLUdpSocket::gatewayAddress() const {
    NLock lk(mutex);
    return gateway;
}

// Empty unless the member is known, its direct path succeeded and its channel has an address.
std::string VRLUdpSocket::directPathAddressForTesting(long long member) const {
    const auto r = p2pImpl ? p2pImpl->participant(member) : nullptr;
    if (!r || !r->p2pSuccess) return {};
    std::shared_ptr<VirtualChannel> channel;
    {
        // The channel is copied out so that the member's mutex is free again before virtualSocket
        // takes the socket's lock; the two are not nested here.
        vrl::LockGuard lk(r->mutex);
        channel = r->p2pChannel;
    }
    const auto s = virtualSocket();
    const auto a = s && channel ? s->getOriginAddr(channel) : nullptr;
    return a ? *a : std::string();
}

// Writes a message and counts it. One for a missing or inactive channel is logged and dropped
// without reaching either set of counters.
void VRLUdpSocket::innerSend(const std::shared_ptr<VirtualChannel>& channel, const VRLUdpMessage& msg) {
    if (!channel || !channel->isActive()) {
        VRL_LOGI("drop to-send udp msg type %d, from %lld, to %lld, payload size:%d\n", static_cast<int>(msg.type),
                 static_cast<long long>(msg.from), static_cast<long long>(msg.to), static_cast<int>(msg.payload.size()));
        return;
    }
    const uint16_t size = msg.internalSize();
    channel->writeAndFlush(msg);
    metrix->processSendUmsg(metrixFactsOf(msg));
    if (trafficMetrix) {
        // The counters get the flag-based estimate plus a fixed overhead, not the bytes the
        // channel wrote, and the sum is again cut to 16 bits.
        const auto w = static_cast<uint16_t>(size + kWireOverhead);
        trafficMetrix->addRelayOut(msg.tid, w);
        trafficMetrix->sendPerType.add(static_cast<int>(msg.type), w);
    }
}
