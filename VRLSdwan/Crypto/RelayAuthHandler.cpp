/*
 * Authenticates this member to relays and enciphers the UDP payloads exchanged with them. Building
 * a registration adds a full authentication with a session key agreed by ECDH, a repeat of the
 * last one, or a heartbeat mark. The relay's result code is then mapped to an action that moves
 * the record's authState, and its key id settles which of two key slots, odd or even, is in use;
 * encryptMsg and tryDecryptIfNeed work from those slots. mutex_ guards the own key pair and the
 * callbacks, which are copied under it and called after its release, while handleResultCode
 * changes the record under the lock its owner passes in.
 */
#include "VRLSdwan/Crypto/RelayAuthHandler.h"

#include <openssl/crypto.h>

#include <cstring>

#include "VRLSdwan/Crypto/RelayPayloadCipher.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonNumber.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace Corbalith {
namespace {

// One log line in so many of the noisy cases below.
constexpr uint32_t kNoRefreshLogOneIn = 5;
constexpr uint32_t kNoAuthPayloadLogOneIn = 20;
// Applied after the 1 in 20 above, so about one in 40 such payloads raises decodeFailCount.
constexpr uint32_t kNoAuthPayloadCountOneIn = 2;
// A token appears in logs only as the head of its SHA-256.
constexpr size_t kTokenTagChars = 8;

// Cipher contexts of the calling thread, re-keyed for every use.
thread_local AES256Holder tAuthCipher;
thread_local AES256Holder tEncCipher;
// Separate from the enciphering context, because a holder's direction is fixed when it is made.
thread_local AES256Holder tDecCipher;

std::string hexOf(const uint8_t* p, size_t n) { return VRLCommonUtil::bin_to_hex_shared(p, static_cast<int>(n)); }

std::string tokenTag(const std::string& token) {
    return VRLCommonUtil::sha256ToHex(token).substr(0, kTokenTagChars);
}

// An empty authHmac marks that there is nothing to repeat, and makes the next full authentication
// file its key as a first key instead of a renewal. The session keys themselves stay in their
// slots.
void clearCachedAuth(VRLRelayDetail& r) {
    r.authEnc.clear();
    r.authHmac.clear();
}

// Session key of the slot that key id `id` selects.
VRLRelayDetail::SessionKey& slotOf(VRLRelayDetail& r, unsigned id) { return (id & 1u) ? r.oddKey : r.evenKey; }

}  // namespace

// The login port is held weakly and locked for each use, so this handler does not keep it alive;
// once it is gone, authentication fails with a log line.
RelayAuthHandler::RelayAuthHandler(RelayAuthType type, std::weak_ptr<RelayAuthLoginPort> loginMgr)
    : authType_(type), loginMgr_(std::move(loginMgr)) {}

RelayAuthHandler::~RelayAuthHandler() = default;

const char* RelayAuthHandler::typeWord() const { return authType_ == RelayAuthTypeSession ? "session" : "udp"; }

// The function is replaced under the lock that its users copy it under, so a call already running
// keeps the copy it started with.
void RelayAuthHandler::setCheckRelayPubFunc(CheckRelayPubFunc fn) {
    NLock lk(mutex_);
    checkRelayPubFunc_ = std::move(fn);
}

void RelayAuthHandler::setRefreshRelayPubCallback(RefreshRelayPubCallback fn) {
    NLock lk(mutex_);
    refreshRelayPubCallback_ = std::move(fn);
}

ECC::EccPoint RelayAuthHandler::myPub() const {
    NLock lk(mutex_);
    return myPub_;
}

// Works on locals and hands out the three parts together, so they belong to one pair. On failure
// the caller's old parts are reset too, and a full authentication then stops for want of a private
// key.
void RelayAuthHandler::generateMyNewEccKey(ECC::EccKey& key, ECC::EccBigNum& pri, ECC::EccPoint& pub) {
    ECC::EccKey k = ECC::generateEccKeyPair();
    ECC::EccBigNum p = ECC::getPriKeyFrom(k);
    ECC::EccPoint q = ECC::getPubKeyFrom(k);
    if (!k || !p || !q) {
        key.reset();
        pri.reset();
        pub.reset();
        return;
    }
    key = std::move(k);
    pri = std::move(p);
    pub = std::move(q);
}

void RelayAuthHandler::generateMyNewEccKey() {
    NLock lk(mutex_);
    generateMyNewEccKey(myKeyPair_, myPri_, myPub_);
    // Restarts the age of the pair: the first registration that goes out with it sets the time.
    myKeyFirstUseTime_ = kKeyNotUsed;
}

bool RelayAuthHandler::addRelayAuthFields(nlohmann::json& body, const std::shared_ptr<VRLRelayDetail>& relay) {
    auto login = loginMgr_.lock();
    if (!login) {
        VRL_LOGE("Cannot get locked loginMgr reference");
        return false;
    }
    const RelayAuthAccount account = login->activeAccount();
    // A relay asked for a new key pair: the registration being built carries
    // it, so one key agreement serves both.
    int64_t marked = kKeyRenewalMark;
    // The exchange succeeds for one caller only, so registrations built at the same time for
    // several relays renew the pair once for each mark.
    if (myKeyFirstUseTime_.compare_exchange_strong(marked, kKeyNotUsed)) generateMyNewEccKey();
    ECC::EccBigNum pri;
    ECC::EccPoint pub;
    RefreshRelayPubCallback refresh;
    {
        // Taken together under the lock, so the scalar and the point match. The copies share
        // ownership and keep the pair alive through the key agreement even if another thread
        // renews it meanwhile.
        NLock lk(mutex_);
        pri = myPri_;
        pub = myPub_;
        refresh = refreshRelayPubCallback_;
    }
    const bool added = addRelayAuthFields(body, relay, account, pri, pub, refresh);
    const int64_t now = vrl::KitClock::wallMs();
    if (added) {
        // Only a pair not used so far gets its time here. Later registrations, and a renewal mark
        // set in the meantime, leave the value as it is.
        int64_t unused = kKeyNotUsed;
        // The key's age decides its renewal: measured on the monotonic clock.
        myKeyFirstUseTime_.compare_exchange_strong(unused, vrl::KitClock::steadyMs());
        return true;
    }
    // A waiting relay is looked at again once more than kHeartbeatAuthMs has passed since
    // lastAuthTime. kActionCheckLogin sets that time to 0, so the first look comes with the next
    // attempt.
    if (relay->authState == AuthWait && now - relay->lastAuthTime > kHeartbeatAuthMs) {
        tryGetReplyPubAndRetry(relay, mutex_);
        NLock lk(mutex_);
        // The call above may have found a new key and moved the relay to AuthRetry. If it still
        // waits, the time set here puts the next look a further kHeartbeatAuthMs away.
        if (relay->authState == AuthWait) {
            clearCachedAuth(*relay);
            relay->lastAuthTime = now;
        }
    }
    // Even when the wait has just ended, this registration goes without authentication; the next
    // call can add it.
    return false;
}

// Chooses the form by the age of the last authentication: up to kRepeatAuthMs it can repeat the
// cached fields, below kHeartbeatAuthMs a heartbeat mark may do, and otherwise it makes a full
// authentication. False means that body was left unchanged, though the relay's state may have
// moved.
bool RelayAuthHandler::addRelayAuthFields(nlohmann::json& body, const std::shared_ptr<VRLRelayDetail>& relay,
                                          const RelayAuthAccount& account, const ECC::EccBigNum& myPri,
                                          const ECC::EccPoint& myPub, const RefreshRelayPubCallback& refresh) {
    VRLRelayDetail& r = *relay;
    const std::string& address = *r.address;
    if (r.authState == AuthWait) {
        // authAtoken is the token of the last full authentication. While the account still has the
        // same one, the wait goes on.
        if (r.authAtoken == account.atoken) return false;
        VRL_LOGI("Change auth state of relay %s to AuthRetry because atoken changed. used:%s, now:%s.",
                 address.c_str(), tokenTag(r.authAtoken).c_str(), tokenTag(account.atoken).c_str());
        r.authState = AuthRetry;
    }
    // Wall time, since the same value goes to the relay as ts. A lastAuthTime of 0 makes elapsed
    // far larger than either limit and so leads to a full authentication.
    const int64_t now = vrl::KitClock::wallMs();
    const int64_t elapsed = now - r.lastAuthTime;
    const shared_buffer pubHash = md5fromHexbin(r.pubkey);
    const std::string pubHashHex = pubHash.empty() ? std::string() : hexOf(pubHash.data(), pubHash.size());
    // A repeat carries the member's key as it is now: one made with a key
    // pair renewed since then is no authentication any more.
    const std::string cpubHex = myPub ? ECC::pubToHex(myPub, true) : std::string();
    if (elapsed < kHeartbeatAuthMs) {
        // A repeat needs cached fields made with the present public key. A missing public key
        // enters too, just to be logged and refused.
        if (elapsed <= kRepeatAuthMs && !r.authHmac.empty() && (!myPub || r.authCpub == cpubHex)) {
            if (!myPub) {
                VRL_LOGE("Should not happen: mypub is empty when we want to add auth for:%s: %s. mypri:%p",
                         "relay", address.c_str(), static_cast<void*>(myPri.get()));
                return false;
            }
            nlohmann::json auth;
            // The time of the original authentication and not the present one: enc holds the same
            // ts and is not made again.
            auth["ts"] = r.lastAuthTime;
            auth["pubhash"] = pubHashHex;
            auth["cpub"] = cpubHex;
            auth["iv"] = hexOf(r.authIv.data(), r.authIv.size());
            auth["enc"] = r.authEnc;
            auth["hmac"] = r.authHmac;
            body["auth"] = std::move(auth);
            return true;
        }
        // Reached past the repeat window, or within it when the cached fields cannot be repeated.
        // AuthRetry is kept from the heartbeat, because the relay has to see an authentication
        // again.
        if (r.authState == AuthDone || (r.authState != AuthRetry && !r.authHmac.empty())) {
            body["Heartbeat"] = true;
            return true;
        }
    }
    // Full authentication.
    if (r.authState == NoAuth) r.authState = AuthInit;
    const ECC::EccPoint relayPub = ECC::pubFromHex(r.pubkey);
    if (!relayPub) {
        VRL_LOGE("relay %s cannot recover pubkey from hex:%s. Need refresh pub:%d", address.c_str(),
                 r.pubkey.substr(0, 2 * 65).c_str(), refresh ? 1 : 0);
        // AuthWait makes later calls return early while the token is unchanged, so the callback is
        // not asked again with each registration.
        if (refresh) {
            refresh(address);
            r.authState = AuthWait;
        } else if (vrl::Random::chance(1, kNoRefreshLogOneIn)) {
            VRL_LOGE("No refresh pubkey callback find and cannot recover pubkey. Set to NOAUTH for relay %s",
                     address.c_str());
            r.authState = NoAuth;
        }
        return false;
    }
    if (!myPri) {
        VRL_LOGE("Should not happen: mypri is empty when we want to add auth for:%s: %s. mypub:%p", "relay",
                 address.c_str(), static_cast<void*>(myPub.get()));
        return false;
    }
    shared_buffer shared = ECC::ECDH(myPri, relayPub);
    if (shared.empty()) return false;
    // The hash of the shared coordinate is the session key. The coordinate is wiped at once, as
    // nothing after this needs it.
    shared_buffer key = doSha256(shared.data(), shared.size());
    OPENSSL_cleanse(shared.data(), shared.size());
    if (key.size() != kAesKeySize) return false;
    uint8_t iv[kAesIvSize];
    // The session key depends on the two key pairs alone, so it comes out the same until one of
    // them changes. CBC needs a fresh, unpredictable IV for each message under a repeated key.
    if (!secureRandomFill(iv, sizeof iv)) return false;

    nlohmann::json inner;
    // Hashing the token together with the relay's key keeps the token itself out of the message
    // and gives a value that does not match at a relay with another key.
    const std::string tokenAndKey = account.atoken + r.pubkey;
    inner["atokenhash"] = VRLCommonUtil::sha256ToHex(tokenAndKey);
    inner["ts"] = now;
    inner["uid"] = account.uid;
    // Kept so that a later AuthWait can tell when the account's token has changed.
    r.authAtoken = account.atoken;
    const std::string plain = inner.dump();

    // From here on each way out wipes the local key.
    if (!RelayPayloadCipher::rekey(tAuthCipher, key.data(), iv, true)) {
        VRL_LOGE("relay %s cannot create AES cipher. Failed add auth info", address.c_str());
        OPENSSL_cleanse(key.data(), key.size());
        return false;
    }
    const shared_buffer cipher = doFinalAes(tAuthCipher, reinterpret_cast<const uint8_t*>(plain.data()),
                                            plain.size());
    if (cipher.empty()) {
        VRL_LOGE("relay %s cannot do AES cipher. Failed add auth info", address.c_str());
        OPENSSL_cleanse(key.data(), key.size());
        return false;
    }
    // The MAC is taken over the ciphertext, so the receiver can check it before deciphering
    // anything.
    const shared_buffer mac = doHmac(key.data(), cipher.data(), cipher.size());
    // Read before authHmac is overwritten below, since it decides between a renewal and a first
    // key.
    const bool hadAuth = !r.authHmac.empty();
    r.lastAuthTime = now;
    r.authEnc = hexOf(cipher.data(), cipher.size());
    r.authHmac = hexOf(mac.data(), mac.size()).substr(0, kAuthHmacChars);
    r.authCpub = cpubHex;
    std::memcpy(r.authIv.data(), iv, sizeof iv);
    // A renewal goes into the slot not in use. With keyId 4 the even key stays for traffic and the
    // new key waits in the odd slot for id 5, until updateKeyId sees the relay's answer.
    if (hadAuth) {
        // The relay moves to the next key id once it accepts this one.
        std::memcpy(slotOf(r, r.keyId + 1u).data(), key.data(), kAesKeySize);
        r.newKeyPending = true;
    } else {
        // A first key fills both slots, so a payload opens whichever key flag it carries.
        // updateKeyId recognises the first reply by id 0 and equal slots.
        r.keyId = 0;
        r.newKeyPending = false;
        std::memcpy(r.oddKey.data(), key.data(), kAesKeySize);
        std::memcpy(r.evenKey.data(), key.data(), kAesKeySize);
    }
    r.keysValid = true;
    OPENSSL_cleanse(key.data(), key.size());

    nlohmann::json auth;
    auth["ts"] = now;
    auth["pubhash"] = pubHashHex;
    auth["cpub"] = cpubHex;
    auth["iv"] = hexOf(iv, sizeof iv);
    auth["enc"] = r.authEnc;
    auth["hmac"] = r.authHmac;
    body["auth"] = std::move(auth);
    return true;
}

// Result codes and key ids come in relays' answers, which anyone sending
// with a relay's address can repeat at will: the lines they lead to here are
// sampled.
int RelayAuthHandler::getHandlerFromResultCode(int code) {
    switch (code) {
        case 1: return kActionNoChange;
        case 2: return kActionDone;
        case -1001: return kActionRetry;
        case -1002:
        case -1003: return kActionCheckLogin;
        case -2000:
        case -2002:
        case -2003:
        case -2004:
            VRL_LOG_SAMPLED(VRL_LOGW, "relay auth returned res:%d . It seems sth wrong.", code);
            return kActionRenewOwnKey;
        case -2001: return kActionFetchRelayKey;
        case -2005:
        case -2006:
        case -2008:
        case -2009:
            VRL_LOG_SAMPLED(VRL_LOGW, "relay auth returned res:%d . It seems sth wrong.", code);
            return kActionRetryClean;
        case -2007: return kActionRetry;
        case -2010: return kActionRetryClean;
        case -2011:
        case -2012: return kActionCheckLogin;
        case -2999: return kActionFullAuth;
        default: break;
    }
    VRL_LOG_SAMPLED(VRL_LOGW, "unknown relay auth result code:%d", code);
    // Codes not listed above go by range: positive ones count as success, 0 to -999 and those
    // below -1999 ask for a new own key pair, and -1000 to -1999 for a login check. So -1500 fails
    // the test against -999, passes the one against -1999 and gives kActionCheckLogin.
    if (code > 0) return kActionDone;
    if (code >= -999) return kActionRenewOwnKey;
    if (code >= -1999) return kActionCheckLogin;
    return kActionRenewOwnKey;
}

// Puts the costly actions under rate limits and turns a refused one into a cheaper retry. Login
// checks and key pair renewals are limited for the whole handler, relay key fetches and key
// agreements for each relay.
int RelayAuthHandler::admittedAction(int asked, VRLRelayDetail& r) {
    const int64_t now = vrl::KitClock::steadyMs();
    switch (asked) {
        case kActionCheckLogin:
            if (loginChecks_.tryNow(now)) return asked;
            VRL_LOG_SAMPLED(VRL_LOGI, "Too short for refreshing token by relay auth: relay %s retries instead",
                            r.address->c_str());
            return kActionRetry;
        case kActionFetchRelayKey:
            if (r.relayKeyFetches.tryNow(now)) return asked;
            VRL_LOG_SAMPLED(VRL_LOGI, "relay %s key fetched a moment ago: retry instead", r.address->c_str());
            return kActionRetry;
        case kActionFullAuth:
        case kActionRetryClean:
            // Both actions lead to a new key agreement, so they come under the same limit of the
            // relay.
            return mayStartKeyAgreement(r) ? asked : kActionRetry;
        case kActionRenewOwnKey:
            // The relay's own limit is asked first. When just the pair renewal is refused, the
            // relay still gets a full authentication, made with the present pair.
            if (!mayStartKeyAgreement(r)) return kActionRetry;
            return keyPairRenewals_.tryNow(now) ? asked : kActionRetryClean;
        default:
            return asked;
    }
}

// Returns the action taken, which can be milder than the one the code asked for when a limit
// refused that.
int RelayAuthHandler::handleResultCode(int code, const std::shared_ptr<VRLRelayDetail>& relay, int64_t userId,
                                       vrl::RecursiveMutex& ownerMutex) {
    VRLRelayDetail& r = *relay;
    const int action = admittedAction(getHandlerFromResultCode(code), r);
    {
        // The record's fields belong to its owner's lock: the owner's timers
        // read them there to build the next registration.
        NLock lk(ownerMutex);
        switch (action) {
            case kActionDone:
                r.registered = true;
                r.authState = AuthDone;
                r.decodeFailCount = 0;
                break;
            // The cached fields stay, so within the repeat window the next registration repeats
            // them. Later it makes a full authentication, as AuthRetry rules out a heartbeat.
            case kActionRetry:
                r.registered = false;
                r.authState = AuthRetry;
                break;
            // The cached fields stay here too, so the full authentication that follows files its
            // key as a renewal beside the key in use.
            case kActionFullAuth:
                r.lastAuthTime = kForceFullAuth;
                r.registered = false;
                r.authState = AuthInit;
                break;
            // The wait ends when the account's token differs from authAtoken, or when
            // addRelayAuthFields finds another key for the relay. The token is asked for below,
            // after the lock is released.
            case kActionCheckLogin:
                r.registered = false;
                r.authState = AuthWait;
                r.lastAuthTime = 0;
                clearCachedAuth(r);
                break;
            case kActionFetchRelayKey:
                r.registered = false;
                r.authState = AuthWait;
                break;
            case kActionRetryClean:
            case kActionRenewOwnKey:
                r.registered = false;
                r.authState = AuthRetry;
                r.lastAuthTime = 0;
                r.decodeFailCount = 0;
                clearCachedAuth(r);
                // Just a mark: the pair is made when the next registration is built, so several
                // relays asking before then cost one new pair.
                if (action == kActionRenewOwnKey) myKeyFirstUseTime_ = kKeyRenewalMark;
                break;
            default: break;
        }
    }
    // What reaches out to the login and the REST API runs without the lock.
    if (action == kActionCheckLogin) refreshLogin(userId);
    if (action == kActionFetchRelayKey) tryGetReplyPubAndRetry(relay, ownerMutex);
    return action;
}

// A missing ckeyId, or an answer that is no object, gives no id instead of 0, because 0 is itself
// a valid key id.
std::optional<int64_t> RelayAuthHandler::answeredKeyId(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("ckeyId");
    if (it == answer.end()) return std::nullopt;
    return VRLJsonNumber::wholeIn(*it, kMinAnsweredKeyId, kMaxAnsweredKeyId);
}

void RelayAuthHandler::updateKeyId(const std::shared_ptr<VRLRelayDetail>& relay, int64_t id) {
    VRLRelayDetail& r = *relay;
    const auto n = static_cast<uint8_t>(id);
    // Both slots still hold the first key, so whatever id the relay names fits without moving a
    // key.
    const bool firstReply = r.keyId == 0 && r.oddKey == r.evenKey;
    if (r.newKeyPending && !firstReply) {
        // The answer to a renewal names the renewed key, even when the relay
        // lost this member and numbers its keys from its first id again
        // (which may be the id in use here): that key moves to n's slot.
        r.newKeyPending = false;
        const unsigned next = r.keyId + 1u;
        // With keyId 4 the renewed key waits in the odd slot for id 5. An answer of 1 has the same
        // parity, so the key stays there; an answer of 2 copies it from the odd slot to the even
        // one. Either way the answered id becomes the one in use.
        if (n != static_cast<uint8_t>(next)) {
            VRL_LOG_SAMPLED(VRL_LOGI, "relay %s %d numbered the renewed key %d after key %d", r.address->c_str(),
                            r.index, n, r.keyId);
            if ((n & 1u) != (next & 1u)) slotOf(r, n) = slotOf(r, next);
        }
        r.keyId = n;
        return;
    }
    // Key ids wrap modulo 256: 0 follows 255.
    if (n == static_cast<uint8_t>(r.keyId + 1) || firstReply) {
        r.keyId = n;
        return;
    }
    // A repeated reply (a duplicate of a registration repeat, the answer to a
    // heartbeat) names the id in use: both slots are already right.
    if (n == r.keyId) return;
    VRL_LOG_SAMPLED(VRL_LOGW, "We may missed a key update for relay %s %d. Last keyid:%d, now get:%d",
                    r.address->c_str(), r.index, r.keyId, n);
    if ((n & 1u) == (r.keyId & 1u)) {
        if (n & 1u)
            r.oddKey = r.evenKey;
        else
            r.evenKey = r.oddKey;
    }
}

// Comes under the same login limit as admittedAction. handleResultCode calls refreshLogin
// directly, as its action has passed that limit already.
void RelayAuthHandler::needToCheckLogin(int64_t userId) {
    if (!loginChecks_.tryNow(vrl::KitClock::steadyMs())) {
        VRL_LOG_SAMPLED(VRL_LOGI, "Too short for refreshing token by relay auth.");
        return;
    }
    refreshLogin(userId);
}

// userId serves the log line alone; refreshToken is called without it.
void RelayAuthHandler::refreshLogin(int64_t userId) {
    auto login = loginMgr_.lock();
    if (!login) {
        VRL_LOGE("Cannot get locked loginMgr reference");
        return;
    }
    VRL_LOGI("check login for user %lld", static_cast<long long>(userId));
    login->refreshToken();
}

void RelayAuthHandler::setToRetryAuthConn(const std::shared_ptr<VRLRelayDetail>& relay, int64_t,
                                          vrl::RecursiveMutex& ownerMutex) {
    VRLRelayDetail& r = *relay;
    r.registered = false;
    r.authState = AuthRetry;
    NLock lk(ownerMutex);
    // Time 0 and the cleared fields rule out both a heartbeat and a repeat, so the next
    // registration authenticates in full. No rate limit applies here; mayForceRetry holds that
    // test.
    r.lastAuthTime = 0;
    r.decodeFailCount = 0;
    clearCachedAuth(r);
}

// Tries two sources in turn. The check function answers at once, and a new key from it moves the
// relay to AuthRetry; the refresh callback is merely asked, and the relay's state stays as it was.
// lockMutex guards the change of key and is mutex_ itself when addRelayAuthFields calls.
void RelayAuthHandler::tryGetReplyPubAndRetry(const std::shared_ptr<VRLRelayDetail>& relay,
                                              vrl::RecursiveMutex& lockMutex) {
    VRLRelayDetail& r = *relay;
    CheckRelayPubFunc check;
    RefreshRelayPubCallback refresh;
    {
        NLock lk(mutex_);
        check = checkRelayPubFunc_;
        refresh = refreshRelayPubCallback_;
    }
    if (check) {
        const std::string fresh = check(*r.address, r.pubkey);
        // A key equal to the present one brings nothing new, so the search goes on to the refresh
        // callback.
        if (!fresh.empty() && fresh != r.pubkey) {
            {
                NLock lk(lockMutex);
                VRL_LOGI("changing relay %s pub from %s to %s by sdwan cache.", r.address->c_str(), r.pubkey.c_str(),
                         fresh.c_str());
                r.pubkey = fresh;
                // The cached fields were made for the old relay key, so they must not be repeated
                // to the new one.
                r.lastAuthTime = 0;
                clearCachedAuth(r);
            }
            r.authState = AuthRetry;
            return;
        }
    }
    if (refresh) {
        refresh(*r.address);
        return;
    }
    VRL_LOG_SAMPLED(VRL_LOGE, "RefreshRelayPubCallback hasn't been set. Cannot refresh %s relay %s (%d) pubkey",
                    typeWord(), r.address->c_str(), r.index);
}

// Leaves msg alone and returns a new message, so the same plain message can also go to another
// relay under that relay's key. Null means there is nothing to send: an empty payload, no session
// key or a cipher failure.
std::shared_ptr<VRLUdpMessage> RelayAuthHandler::encryptMsg(const std::shared_ptr<VRLRelayDetail>& relay,
                                                            const VRLUdpMessage& msg) {
    constexpr uint16_t kEncFlags = VRLUdpMessageFlagEncCKeyOdd | VRLUdpMessageFlagEncCKeyEven;
    if (msg.payload.empty()) return nullptr;
    // A second layer must not be added, as tryDecryptIfNeed takes off just one.
    if ((msg.flags & kEncFlags) && msg.payloadIsEncrypted) {
        VRL_LOGW("udp msg has been encrypted already. to:%lld, type:%d", static_cast<long long>(msg.to),
                 static_cast<int>(msg.type));
        return msg.clone();
    }
    VRLRelayDetail& r = *relay;
    // AuthWait and AuthRetry pass this test: a relay that is authenticating again keeps its
    // traffic under the key agreed before.
    if (r.authState == NoAuth || !r.keysValid) {
        VRL_LOGE("Need encrypt udp payload to %s relay %s but auth state is %s. udp to:%lld, type:%d", typeWord(),
                 r.address->c_str(), r.authState == NoAuth ? "NoAuth" : "without key",
                 static_cast<long long>(msg.to), static_cast<int>(msg.type));
        return nullptr;
    }
    auto out = msg.clone();
    // The clone may carry an old key flag that names the other slot, so both are cleared before
    // the right one is set.
    out->clearFlag(VRLUdpMessageFlagEncCKeyOdd);
    out->clearFlag(VRLUdpMessageFlagEncCKeyEven);
    const bool odd = (r.keyId & 1u) != 0;
    // The slot follows keyId and not a pending renewal, since the relay may not have accepted the
    // renewed key yet.
    const shared_const_buffer enc = RelayPayloadCipher::encipher(tEncCipher, slotOf(r, r.keyId).data(), msg.payload);
    if (enc.empty()) {
        VRL_LOGE("relay %s cannot create encrypt AES cipher. Failed to encrypt", r.address->c_str());
        return nullptr;
    }
    out->payload = enc;
    out->payloadIsEncrypted = true;
    out->setFlag(odd ? VRLUdpMessageFlagEncCKeyOdd : VRLUdpMessageFlagEncCKeyEven);
    return out;
}

// True only when the payload was deciphered and replaced. A message without a key flag and one
// that fails both give false, with the payload untouched.
bool RelayAuthHandler::tryDecryptIfNeed(const std::shared_ptr<VRLRelayDetail>& relay,
                                        const std::shared_ptr<VRLUdpMessage>& msg) {
    const bool odd = msg->hasFlag(VRLUdpMessageFlagEncCKeyOdd);
    if (!odd && !msg->hasFlag(VRLUdpMessageFlagEncCKeyEven)) return false;
    VRLRelayDetail& r = *relay;
    if (r.authState == NoAuth || !r.keysValid) {
        if (vrl::Random::chance(1, kNoAuthPayloadLogOneIn)) {
            VRL_LOG_SAMPLED(VRL_LOGE,
                            "(1/20) received encrypt udp payload from %s relay %s but auth state is %s. udp "
                            "from:%lld, type:%d",
                            typeWord(), r.address->c_str(), r.authState == NoAuth ? "NoAuth" : "without key",
                            static_cast<long long>(msg->from), static_cast<int>(msg->type));
            if (vrl::Random::chance(1, kNoAuthPayloadCountOneIn)) ++r.decodeFailCount;
        }
        return false;
    }
    // A size equal to the head is refused as well, because it leaves no ciphertext.
    const size_t size = msg->payload.size();
    // The lines below are sampled: anyone who sends with a relay's address
    // can make them, as often as it likes.
    if (size <= RelayPayloadCipher::kHeadSize) {
        VRL_LOG_SAMPLED(VRL_LOGE, "Encrypt udp payload length wrong:%d. From %s relay %s , udp from:%lld, type:%d",
                        static_cast<int>(size), typeWord(), r.address->c_str(), static_cast<long long>(msg->from),
                        static_cast<int>(msg->type));
        return false;
    }
    // The message's flag picks the slot, not keyId. Payloads under the previous key thus still
    // open after a switch, until its slot is filled again, and those under a renewed key open
    // before the answer that names it. With both flags set the odd slot is used.
    const uint8_t* key = odd ? r.oddKey.data() : r.evenKey.data();
    shared_const_buffer plain;
    const auto result = RelayPayloadCipher::decipher(tDecCipher, key, msg->payload, plain);
    switch (result) {
        case RelayPayloadCipher::Result::Ok:
            // Each success takes back one failure: from 0, three failures and then two successes
            // leave 1.
            if (r.decodeFailCount > 0) --r.decodeFailCount;
            // mayForceRetry reads this time as proof that the session key still works.
            r.lastDecipherOkMs = vrl::KitClock::steadyMs();
            msg->payload = plain;
            msg->payloadIsEncrypted = false;
            return true;
        // A failure to set up the cipher says nothing about the payload, so it returns without
        // raising decodeFailCount.
        case RelayPayloadCipher::Result::CipherFailed:
            VRL_LOGE("relay %s cannot create decrypt AES cipher. Failed to decrpyt", r.address->c_str());
            return false;
        case RelayPayloadCipher::Result::BadTag:
            // Only the received tag is logged: the correct one of an outsider's
            // ciphertext would help forge the next.
            VRL_LOG_SAMPLED(VRL_LOGW,
                            "encrpyted msg hmac check failed. hmac head in msg (hex):%s. from:%lld, type:%d, from "
                            "relay:%s %s(%d),enc-payload-size:%d",
                            hexOf(msg->payload.bytes(), RelayPayloadCipher::kTagSize).c_str(),
                            static_cast<long long>(msg->from), static_cast<int>(msg->type), typeWord(),
                            r.address->c_str(), msg->tid, static_cast<int>(size));
            break;
        default:
            VRL_LOG_SAMPLED(VRL_LOGW,
                            "encrypted udp payload cannot be deciphered (%s). from:%lld, type:%d, from relay:%s "
                            "%s(%d), enc-payload-size:%d",
                            result == RelayPayloadCipher::Result::BadLength ? "length" : "padding",
                            static_cast<long long>(msg->from), static_cast<int>(msg->type), typeWord(),
                            r.address->c_str(), msg->tid, static_cast<int>(size));
            break;
    }
    // A wrong tag, length or padding ends here. The count stops at INT8_MAX, 127, instead of
    // growing further.
    if (r.decodeFailCount < INT8_MAX) ++r.decodeFailCount;
    return false;
}

bool RelayAuthHandler::mayForceRetry(VRLRelayDetail& r) {
    const int64_t now = vrl::KitClock::steadyMs();
    // A payload deciphered less than kDecipherFreshMs ago shows that the key works, so bad ones
    // arriving beside it cannot force a new agreement. The value 0 means that none has been
    // deciphered yet. The limit is asked only after this test.
    if (r.lastDecipherOkMs != 0 && now - r.lastDecipherOkMs < kDecipherFreshMs) return false;
    return mayStartKeyAgreement(r);
}

// Silent: the caller writes the one line its datagram may cost.
bool RelayAuthHandler::mayStartKeyAgreement(VRLRelayDetail& r) {
    // Monotonic time, so setting the wall clock neither opens nor blocks the limit. Result codes
    // and forced retries share this one limit for each relay.
    return r.keyAgreements.tryNow(vrl::KitClock::steadyMs());
}

}  // namespace Corbalith
