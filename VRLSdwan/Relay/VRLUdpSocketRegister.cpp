// The registration cycle: registers the member with every server relay,
// repeats on a timer until all are registered or the checks run out (and
// starts again, spaced, for a relay that answered and stays unregistered),
// unregisters on stop and renews the member's key pair when it is old.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Relay/RelayLocalIp.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocket.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr char kAnyAddress[] = "0.0.0.0";
constexpr char kLoopbackPrefix[] = "127.";

// rfind with position 0 compares at the start of the string only, so an address that merely
// contains "127." further in does not count as loopback.
bool isLoopback(const std::string& a) { return a.rfind(kLoopbackPrefix, 0) == 0; }

}  // namespace

// Builds the JSON registration for one server relay and sends it on that relay's channel. Nothing
// is returned: the outcome arrives later in handleRegistrationAnswer, and until then
// checkTurnRegister calls this again at each check. That caller already holds `mutex`, so the lock
// taken here relies on the mutex being re-entrant.
void VRLUdpSocket::turnRegister(const std::shared_ptr<VRLRelayDetail>& relay, bool forceAuth) {
    if (relay->isP2pRelay) {
        VRL_LOGW("p2p: p2p relay need not turnRegister. %d: %s", relay->index, relay->address->c_str());
        return;
    }
    NLock lk(mutex);
    if (!socket) return;
    nlohmann::json body = nlohmann::json::object();
    body["seq"] = p2pImpl->currentTurnSeq.load();

    std::string address = socket->getLocalAddress();
    std::string gw;
    // A socket bound to the wildcard or to loopback says nothing useful about where the member can
    // be reached, so the address is looked up. `gw` is filled only on this path; with a concrete
    // socket address it stays empty and `gateway` keeps its earlier value.
    if (address == kAnyAddress || isLoopback(address)) address = relaylocalip::getLocalIp(kAnyAddress, gw);
    if (isLoopback(address)) {
        // If even the lookup gives loopback, the relay is told the wildcard, and `localIp` and
        // `gateway` keep what they held before.
        address = kAnyAddress;
    } else {
        localIp = address;
        if (!gw.empty()) gateway = gw;
    }
    // Without a channel the port stays 0, and the registration still goes out with an innerIp
    // ending in ":0".
    int port = 0;
    if (auto ch = socket->getRelayChannel(relay->address)) {
        port = ch->getLocalPort();
    } else {
        VRL_LOGE("turn register cannot find channel for relay :%d %s", relay->index, relay->address->c_str());
    }
    body["innerIp"] = address + ":" + std::to_string(port);

    if (!relay->pubkey.empty()) {
        // Has to be set before addRelayAuthFields builds the fields from this record.
        if (forceAuth) relay->lastAuthTime = Corbalith::RelayAuthHandler::kForceFullAuth;
        if (authHandler && authHandler->addRelayAuthFields(body, relay)) {
            if (!body.contains("Heartbeat")) {
                const bool msgenc = encryptPayload.load();
                body["auth"]["msgenc"] = msgenc;
                // Remembers what was asked, since the answer does not repeat it: an accepted
                // registration copies msgencAsked to msgencAccepted, and decryptForDelivery drops
                // plain media only from a relay where that is set. A body with "Heartbeat" asks
                // nothing, so the earlier value stands.
                relay->msgencAsked = msgenc;
            }
        } else if (relay->authState == AuthWait) {
            // Nothing is sent while the record waits for authentication data, and no registration
            // is noted as awaiting an answer. notifyRelayPubChange moves such a record on to
            // AuthRetry.
            return;
        } else {
            VRL_LOGW("relay %s publishes a key but registers without authentication", relay->address->c_str());
        }
    }
    VRLUdpMessage msg(VRLUdpMessageTypeTurnReg, uid, sessionId, 0, shared_const_buffer(body.dump()),
                      shared_const_buffer::EMPTY());
    msg.tid = relay->index;
    // Noted before the send, so that even a very quick answer finds a registration awaiting it;
    // handleRegistrationAnswer ignores an answer that none awaits.
    relay->noteRegistrationSent(vrl::KitClock::steadyMs());
    innerSend(relay->channel, msg);
}

void VRLUdpSocket::turnUnRegister(const VRLRelayDetail& relay) {
    if (relay.isP2pRelay) return;
    VRLUdpMessage msg(VRLUdpMessageTypeTurnUnReg, uid, sessionId, 0, shared_const_buffer::EMPTY(),
                      shared_const_buffer::EMPTY());
    msg.tid = relay.index;
    // A datagram can be lost and nothing here waits for a confirmation, so the same message is
    // simply sent several times.
    for (int i = 0; i < kUnregisterRepeats; ++i) innerSend(relay.channel, msg);
}

// Begins a cycle from check 0, replacing one that may be running. The first check comes after
// `firstDelayMs`, and timerCheckTurnRegister then keeps the cycle going.
void VRLUdpSocket::startCheckTurnRegister(int64_t firstDelayMs) {
    NLock lk(mutex);
    registerCheckCount = 0;
    // The marks must cover this cycle only: restartForRefusedRelays reads them at its end to tell
    // a relay that refused from one that stayed silent.
    for (const auto& r : relayInfo->details()) r->answeredInCycle = false;
    if (registerTimer) registerTimer->cancel();
    if (!socket || !socket->isOpen()) return;
    armRegisterTimer(firstDelayMs);
}

bool VRLUdpSocket::registerCycleArmedForTesting() const {
    NLock lk(mutex);
    // The timer object outlives the cycle, because ending one cancels the timer without resetting
    // the pointer. The count therefore has to be tested as well.
    return registerCheckCount.load() >= 0 && registerTimer != nullptr;
}

int64_t VRLUdpSocket::registerCheckDueMsForTesting() const {
    NLock lk(mutex);
    if (registerCheckCount.load() < 0 || !registerTimer) return -1;
    // An absolute point on the timer's own clock, not the time remaining; -1 stands for no check
    // due.
    return std::chrono::duration_cast<std::chrono::milliseconds>(registerTimer->expiry().time_since_epoch()).count();
}

// Callers hold `mutex` and have checked that `socket` is open. If getTimer gives no timer, nothing
// is armed.
void VRLUdpSocket::armRegisterTimer(int64_t delayMs) {
    registerTimer = socket->getTimer();
    if (!registerTimer) return;
    // The pending wait holds only a weak reference, so it does not keep the socket object alive;
    // an expiry after its destruction does nothing. shared_from_this needs the object to be owned
    // by a shared_ptr.
    std::weak_ptr<VRLUdpSocket> weak = shared_from_this();
    registerTimer->expires_after(std::chrono::milliseconds(delayMs));
    registerTimer->async_wait([weak](const boost::system::error_code& ec) {
        if (auto self = weak.lock()) self->timerCheckTurnRegister(ec);
    });
}

// One step of the cycle: counts the expiry, registers what is missing, then arms the next one. A
// cancelled wait arrives here with an error and must not count as a check.
void VRLUdpSocket::timerCheckTurnRegister(const boost::system::error_code& error) {
    if (error) {
        VRL_LOGI("timer return by message: %s\n", error.message().c_str());
        return;
    }
    VRL_LOGI("timer triggered at times %d \n", registerCheckCount.load());
    {
        NLock lk(mutex);
        const int c = registerCheckCount.load();
        if (c < 0) return;  // the cycle ended while this expiry was queued
        registerCheckCount = c + 1;
        // `c` is the count before this expiry. With a limit of 3, the expiries that find 0, 1 and
        // 2 each run a check, and the one that finds 3 ends the cycle.
        if (c >= kRegisterMaxChecks) {
            // The cycle is ended before the restart is considered, because startCheckTurnRegister
            // sets the count to 0 and arms a new timer. In the other order these two lines would
            // undo that new cycle.
            registerCheckCount = kNoCycle;
            if (registerTimer) registerTimer->cancel();
            restartForRefusedRelays();
            return;
        }
    }
    if (checkTurnRegister()) return;
    NLock lk(mutex);
    // The lock was free between the check and this point, so another thread may have ended the
    // cycle meanwhile; arming now would revive it.
    if (registerCheckCount.load() < 0) return;
    if (registerTimer) {
        registerTimer->cancel();
        if (socket && socket->isOpen())
            armRegisterTimer(registerCheckCount.load() <= kRegisterFastChecks ? kRegisterFastDelayMs
                                                                             : kRegisterSlowDelayMs);
    } else if (socket && socket->isOpen()) {
        startCheckTurnRegister();
    }
}

// Runs with `mutex` held, after the caller has marked the cycle as ended.
void VRLUdpSocket::restartForRefusedRelays() {
    // A relay that answered during the cycle and is still unregistered was
    // refused, by itself or by anyone sending with its address into the one
    // answer each registration lets in: left here, the member
    // would stay unregistered there, with nothing to ask the relay again,
    // until its next notice. The checks start again, spaced as a notice's
    // restart is, so this costs at most one cycle per relay and interval and
    // only while answers keep coming. A relay that answered nothing stays
    // quiet: the cycle's registrations are all it gets.
    const int servers = relayInfo->serverRelayCount();
    const auto records = relayInfo->details();
    const int64_t now = vrl::KitClock::steadyMs();
    // -1 means that no relay qualifies. 0 cannot serve for that, as it is a valid result: start
    // without waiting.
    int64_t wait = -1;
    for (int pos = 0; pos < servers && pos < static_cast<int>(records.size()); ++pos) {
        const auto& r = records[static_cast<size_t>(pos)];
        if (r->isP2pRelay || r->registered || !r->answeredInCycle) continue;
        const int64_t due = r->registrationRestarts.book(now);
        VRL_LOGI("relay %d answered during the cycle and is still unregistered: the checks start again in %lld ms",
                 pos, static_cast<long long>(due));
        // One cycle asks every unregistered server relay, so the earliest time wins: relays due in
        // 5000 and 2000 ms give 2000.
        wait = wait < 0 ? due : std::min(wait, due);
    }
    if (wait >= 0) startCheckTurnRegister(std::max<int64_t>(wait, kRegisterFirstDelayMs));
}

// Registers again each server relay that is not registered and returns true when none was left,
// which also ends the cycle. With no server records the loop does not run, and the result is true
// as well.
bool VRLUdpSocket::checkTurnRegister() {
    NLock lk(mutex);
    std::string status = "check turn reg: ";
    bool all = true;
    bool renewal = false;
    const int servers = relayInfo->serverRelayCount();
    const auto records = relayInfo->details();
    char part[64];
    for (int pos = 0; pos < servers && pos < static_cast<int>(records.size()); ++pos) {
        const auto& r = records[static_cast<size_t>(pos)];
        if (r->isP2pRelay) {
            // A peer relay found in this range is only shown in the status; it does not hold the
            // cycle open.
            snprintf(part, sizeof part, "%d:%c(p2p)  ", pos, r->isTurnRegistered() ? 'Y' : 'N');
        } else if (r->registered) {
            // "Y" is a relay without a public key, "YY" one registered with authentication, "YE"
            // one that has a key but whose state is still NoAuth.
            const char* mark = r->pubkey.empty() ? "Y" : (r->authState != NoAuth ? "YY" : "YE");
            snprintf(part, sizeof part, "%d:%s  ", pos, mark);
        } else {
            turnRegister(r, false);
            if (!r->authHmac.empty()) renewal = true;
            if (r->replyReceived)
                snprintf(part, sizeof part, "%d: Y%c ", pos, relayAuthStateLetter(r->authState));
            else if (!r->resolvedIp().empty())
                snprintf(part, sizeof part, "%d:N  ", pos);
            else
                snprintf(part, sizeof part, "%d:N(dns)  ", pos);
            // The relay counts as authenticated yet remains unregistered after several checks, so
            // its authentication is started over. The change follows this round's send and so
            // takes effect with the next registration.
            if (registerCheckCount.load() >= kRegisterAuthRetryCheck && r->authState == AuthDone)
                r->authState = AuthRetry;
            all = false;
        }
        status += part;
    }
    const int count = registerCheckCount.load();
    if (count < kRegisterLogFirstChecks || count % kRegisterLogEveryCheck == 0)
        VRL_LOGI("timer (%lld,%lld): %s\n", uid, sessionId, status.c_str());
    if (all) {
        VRL_LOGI("all registered. cancel timer.\n");
        if (registerTimer) registerTimer->cancel();
        registerCheckCount = kNoCycle;
    }
    // Renewal is considered only when a relay with an authHmac had to be registered again, and
    // only after the loop, so the key does not change between two registrations of one round. A
    // first-use time of 0 means there is no age to measure.
    if (renewal && authHandler) {
        const int64_t first = authHandler->myKeyFirstUseTime();
        if (first > 0 && vrl::KitClock::steadyMs() - first > kKeyRenewalMs) authHandler->generateMyNewEccKey();
    }
    return all;
}

void VRLUdpSocket::reregisterWhenNeedEntryptChange() { startCheckTurnRegister(); }

// Several records can share one address, so the loop updates each match instead of stopping at the
// first; `last` serves the log line only.
void VRLUdpSocket::notifyRelayPubChange(const std::string& address, const std::string& pub) {
    NLock lk(mutex);
    bool changed = false;
    std::shared_ptr<VRLRelayDetail> last;
    for (const auto& r : relayInfo->details()) {
        if (*r->address != address) continue;
        last = r;
        if (r->pubkey != pub) {
            r->pubkey = pub;
            changed = true;
        }
        // Counts as a change even when the key is the same, because turnRegister may send nothing
        // for a record left in AuthWait.
        if (r->authState == AuthWait) {
            r->authState = AuthRetry;
            changed = true;
        }
    }
    if (last)
        VRL_LOGI("notify udp relay pub changed: %s : %s. real changed value:%d. pub now:%s", address.c_str(),
                 pub.c_str(), changed ? 1 : 0, last->pubkey.c_str());
    else
        VRL_LOGI("notify udp relay pub changed: %s : %s. But cannot find relayDetail.", address.c_str(), pub.c_str());
    // A running cycle reads the new key when it next registers the relay, so only an idle one
    // needs starting.
    if (changed && registerCheckCount.load() == kNoCycle) startCheckTurnRegister();
}
