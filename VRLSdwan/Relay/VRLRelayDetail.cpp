/*
 * Holds the state of one relay path, either a server relay or a peer-relay slot. The constructor
 * splits the address and settles which kind it is, and isTurnRegistered later branches on that.
 * The slot's member is guarded by a small spin lock and the resolved IP by a mutex, so both
 * getters return copies.
 */
#include "VRLSdwan/Relay/VRLRelayDetail.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLHostPort.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

// Host text that marks a peer-relay slot.
constexpr const char* kP2pHost = "p2p";
// Spin lock: spin first, then yield, then short sleeps.
constexpr int kSpinRounds = 64;
constexpr int kYieldRounds = 64;
constexpr long kSleepMs = 1;

}  // namespace

char relayAuthStateLetter(RelayAuthState s) {
    switch (s) {
        case NoAuth: return 'N';
        case AuthInit: return 'I';
        case AuthRetry: return 'R';
        case AuthWait: return 'W';
        case AuthDone: return 'y';
    }
    // Reached only by a value outside the listed states; without a default case, compilers can
    // warn when a new enumerator is not handled.
    return '?';
}

VRLRelayDetail::VRLRelayDetail(std::shared_ptr<const std::string> addr, uint8_t idx, const std::string& key,
                               bool isP2pSlot)
    : address(addr ? std::move(addr) : std::make_shared<const std::string>()),
      index(idx),
      isP2pRelay(isP2pSlot),
      pubkey(key) {
    // Read through the member because addr may have been moved from; a null addr has become an
    // empty string by now.
    const std::string& a = *address;
    if (const auto parsed = VRLHostPort::parse(a)) {
        host = parsed->host;
        port = parsed->port;
    } else {
        VRL_LOGE("incorrect relay address:%s", VRLLogText::escape(a).c_str());
    }
    // A server relay whose host is the slot marker is treated as a slot from here on, so its
    // registration follows its member.
    if (!isP2pSlot && host == kP2pHost) {
        isP2pRelay = true;
        VRL_LOGE("should not happen: server relay is a p2p relay: %d %s", index, a.c_str());
    }
}

VRLRelayDetail::~VRLRelayDetail() {
    // A plain memset just before destruction could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(oddKey.data(), oddKey.size());
    OPENSSL_cleanse(evenKey.data(), evenKey.size());
}

void VRLRelayDetail::lockParticipant() const {
    // test_and_set returns the previous value, so the loop ends once the flag was found clear.
    // Rounds 0 to 63 spin, 64 to 127 yield and later ones sleep. The acquire pairs with the
    // release in unlockParticipant.
    for (int round = 0; participantLock_.test_and_set(std::memory_order_acquire); ++round) {
        if (round < kSpinRounds) continue;
        if (round < kSpinRounds + kYieldRounds)
            std::this_thread::yield();
        else
            VRLUtils::msleep(kSleepMs);
    }
}

void VRLRelayDetail::unlockParticipant() const { participantLock_.clear(std::memory_order_release); }

std::string VRLRelayDetail::resolvedIp() const {
    vrl::LockGuard lk(resolvedMutex_);
    return resolvedIp_;
}

void VRLRelayDetail::setResolvedIp(std::string ip) {
    vrl::LockGuard lk(resolvedMutex_);
    resolvedIp_ = std::move(ip);
}

std::shared_ptr<VRLParticipantDetail> VRLRelayDetail::participant() const {
    lockParticipant();
    // The copy takes its own reference under the lock, so the member outlives a setParticipant on
    // another thread.
    auto p = correspondParticipant_;
    unlockParticipant();
    return p;
}

void VRLRelayDetail::setParticipant(std::shared_ptr<VRLParticipantDetail> p) {
    lockParticipant();
    correspondParticipant_.swap(p);
    unlockParticipant();
    // The old member is released here, outside the spin lock.
}

void VRLRelayDetail::noteRegistrationSent(int64_t steadyMs) { registrationAnswers_.noteSent(steadyMs); }

bool VRLRelayDetail::takeRegistrationAnswer(int64_t steadyMs) { return registrationAnswers_.take(steadyMs); }

bool VRLRelayDetail::awaitsRegistrationAnswer(int64_t steadyMs) { return registrationAnswers_.awaited(steadyMs) > 0; }

bool VRLRelayDetail::isTurnRegistered() const {
    if (!isP2pRelay) return registered;
    // One local copy serves both tests, so the member cannot change between them; an empty slot
    // counts as unregistered.
    const auto p = participant();
    return p && p->p2pRelayEnabled();
}
