#pragma once
// Authenticates the member towards each relay it registers with and protects
// the payloads exchanged with that relay. It owns the member's secp256k1 key
// pair; it writes the "auth" fields (or a heartbeat mark) into registration
// bodies, turns a relay's result code into an action on the relay record,
// follows the relay's key id, and enciphers and deciphers payloads with the
// per-relay session keys. Every per-relay value lives in the relay record.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/thread/recursive_mutex.hpp>
#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLSpacedAction.h"
#include "VRLSdwan/Crypto/RelayAuthAlgoOpenSSLImpl.h"
#include "VRLSdwan/Crypto/RelayAuthLoginPort.h"

class VRLRelayDetail;
class VRLUdpMessage;

namespace Corbalith {

enum RelayAuthType : int32_t {
    RelayAuthTypeSession = 0,  // session relays of the signal channel
    RelayAuthTypeUdp = 1,      // UDP relays of a media session
};

class RelayAuthHandler {
public:
    using RefreshRelayPubCallback = std::function<void(const std::string& address)>;
    using CheckRelayPubFunc = std::function<std::string(const std::string& address, const std::string& pub)>;

    // An authentication is repeated verbatim this long after it was made...
    static constexpr int64_t kRepeatAuthMs = 4999;
    // ...and replaced by the heartbeat mark until this much time has passed.
    static constexpr int64_t kHeartbeatAuthMs = 600000;
    // At most one token refresh per this period.
    static constexpr int64_t kCheckLoginIntervalMs = 90000;
    // At most one new key pair of the member per this period, whichever
    // relay asked for it.
    static constexpr int64_t kKeyPairRenewalIntervalMs = 10000;
    // myKeyFirstUseTime values with a meaning of their own.
    static constexpr int64_t kKeyNotUsed = 0;
    static constexpr int64_t kKeyRenewalMark = 1;
    // lastAuthTime value that forces a full authentication.
    static constexpr int64_t kForceFullAuth = 1;
    // Receive paths give up on a relay's payloads after this many decode failures.
    static constexpr int kMaxDecodeFailures = 21;
    static constexpr size_t kAuthHmacChars = 16;

    RelayAuthHandler(RelayAuthType type, std::weak_ptr<RelayAuthLoginPort> loginMgr);
    ~RelayAuthHandler();
    RelayAuthHandler(const RelayAuthHandler&) = delete;
    RelayAuthHandler& operator=(const RelayAuthHandler&) = delete;

    void setCheckRelayPubFunc(CheckRelayPubFunc fn);
    // Session-relay handlers only; may stay empty.
    void setRefreshRelayPubCallback(RefreshRelayPubCallback fn);

    void generateMyNewEccKey();
    static void generateMyNewEccKey(ECC::EccKey& key, ECC::EccBigNum& pri, ECC::EccPoint& pub);

    // Writes "auth" (or "Heartbeat") into a registration body; false when
    // nothing was added.
    bool addRelayAuthFields(nlohmann::json& body, const std::shared_ptr<VRLRelayDetail>& relay);
    static bool addRelayAuthFields(nlohmann::json& body, const std::shared_ptr<VRLRelayDetail>& relay,
                                   const RelayAuthAccount& account, const ECC::EccBigNum& myPri,
                                   const ECC::EccPoint& myPub, const RefreshRelayPubCallback& refresh);

    // What a relay's result code asks of the member's record.
    enum Action : int {
        kActionDone = 0,          // registered and authenticated
        kActionRetry = 1,         // not registered; authenticate again at the next check
        kActionFullAuth = 2,      // start over with a full authentication
        kActionCheckLogin = 3,    // the account is refused: clear the cache, check the login
        kActionFetchRelayKey = 4, // the relay's key changed: fetch it, then retry
        kActionRetryClean = 5,    // clear the cached authentication and retry
        kActionRenewOwnKey = 6,   // as kActionRetryClean, and renew the member's own key
        kActionNoChange = 7,      // already registered: the record stays as it is
    };

    // Applies the action of a relay's result code to the record; returns the
    // action applied. Anyone sending with the relay's address can repeat a
    // code at will, so what a code starts (a login check, a fetch of the
    // relay's key, a new key pair, a full key agreement) runs at most once
    // per its interval; a code whose work is not due counts as a plain
    // refusal (kActionRetry, or kActionRetryClean for a key pair not due),
    // and a relay that still asks gets it once the interval is over.
    int handleResultCode(int code, const std::shared_ptr<VRLRelayDetail>& relay, int64_t userId,
                         vrl::RecursiveMutex& ownerMutex);
    static int getHandlerFromResultCode(int code);
    void updateKeyId(const std::shared_ptr<VRLRelayDetail>& relay, int64_t id);
    // Relays count key ids up from 0 and may go past 255 (the low 8 bits
    // choose the key): an answer's "ckeyId" outside this range, or no whole
    // number, names no key.
    static constexpr int64_t kMinAnsweredKeyId = 0;
    static constexpr int64_t kMaxAnsweredKeyId = 0xFFFFFFFFLL;
    // The key id a relay's registration answer names, if any.
    static std::optional<int64_t> answeredKeyId(const nlohmann::json& answer);
    // Refreshes the access token, at most once per kCheckLoginIntervalMs.
    void needToCheckLogin(int64_t userId);
    void setToRetryAuthConn(const std::shared_ptr<VRLRelayDetail>& relay, int64_t userId,
                            vrl::RecursiveMutex& ownerMutex);
    void tryGetReplyPubAndRetry(const std::shared_ptr<VRLRelayDetail>& relay, vrl::RecursiveMutex& lockMutex);

    // A clone with the payload enciphered for the relay; null when it cannot be.
    std::shared_ptr<VRLUdpMessage> encryptMsg(const std::shared_ptr<VRLRelayDetail>& relay,
                                              const VRLUdpMessage& msg);
    // Deciphers in place; true only when the message now holds a valid plain payload.
    bool tryDecryptIfNeed(const std::shared_ptr<VRLRelayDetail>& relay, const std::shared_ptr<VRLUdpMessage>& msg);

    // Datagrams with a relay's source address are easy to forge, so decipher
    // failures force a new authentication only as a key agreement may start
    // (below), and not while the relay's own datagrams still decipher with
    // the current keys.
    static constexpr int64_t kDecipherFreshMs = 3000;
    // Whether failures may force a re-authentication of the relay now; true
    // marks it forced. Same locking as the relay's decodeFailCount.
    static bool mayForceRetry(VRLRelayDetail& relay);
    // Whether what a relay's datagram asks for may start a full key agreement
    // with that relay now (at most one per VRLRelayDetail::kKeyAgreementIntervalMs);
    // true books it.
    static bool mayStartKeyAgreement(VRLRelayDetail& relay);

    RelayAuthType authType() const { return authType_; }
    // Wall-clock ms of the current key pair's first use; 0 unused, 1 marked for renewal.
    int64_t myKeyFirstUseTime() const { return myKeyFirstUseTime_.load(); }
    ECC::EccPoint myPub() const;
    const char* typeWord() const;

private:
    const RelayAuthType authType_;
    RefreshRelayPubCallback refreshRelayPubCallback_ VRL_GUARDED_BY(mutex_);
    ECC::EccKey myKeyPair_ VRL_GUARDED_BY(mutex_);
    ECC::EccBigNum myPri_ VRL_GUARDED_BY(mutex_);
    ECC::EccPoint myPub_ VRL_GUARDED_BY(mutex_);
    std::atomic<int64_t> myKeyFirstUseTime_{kKeyNotUsed};
    // The action a result code asks for, or the refusal it counts as when
    // its work is not due (see handleResultCode).
    int admittedAction(int asked, VRLRelayDetail& relay);
    void refreshLogin(int64_t userId);

    std::weak_ptr<RelayAuthLoginPort> loginMgr_;
    VRLSpacedAction loginChecks_{kCheckLoginIntervalMs};
    VRLSpacedAction keyPairRenewals_{kKeyPairRenewalIntervalMs};
    mutable vrl::RecursiveMutex mutex_;
    CheckRelayPubFunc checkRelayPubFunc_ VRL_GUARDED_BY(mutex_);
};

}  // namespace Corbalith
