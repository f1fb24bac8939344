#pragma once
// One path of the relay socket: a server relay of the session's list or a
// peer-relay slot through which another member forwards media. It carries the
// path's address, its channel on the shared datagram socket, its transport
// sequence, its registration flag and the authentication and key state that
// the relay authentication handler works on.
//
// Fields are read and written directly by the relay socket (under its mutex)
// and by the authentication handler; the transport sequence is atomic and the
// member behind a peer slot sits behind the record's own spin lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Relay/RegistrationAnswers.h"
#include "VRLSdwan/Relay/RelayAuthState.h"
#include "VRLSdwan/Utils/VRLSpacedAction.h"

class VirtualChannel;
class VRLParticipantDetail;

class VRLRelayDetail {
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kIvSize = 16;
    static constexpr int64_t kRegistrationAnswerWindowMs = RegistrationAnswers::kWindowMs;
    // What a relay's answers and notices may start, each at most once per
    // interval for this relay: anyone can send them with its address. A
    // restart of the registration checks (a NoExist or user-unknown notice,
    // an answer that takes the registration back, a registration-change
    // notice) comes at most once per interval; one asked for inside it runs
    // when the interval ends.
    static constexpr int64_t kRegistrationRestartIntervalMs = 1500;
    // A fetch of the relay's key from the service (an HTTPS request).
    static constexpr int64_t kRelayKeyFetchIntervalMs = 10000;
    // A full key agreement with the relay: the answers that clear the
    // cached authentication, and decipher failures. A registration repeats
    // the last authentication verbatim for about as long.
    static constexpr int64_t kKeyAgreementIntervalMs = 5000;
    using SessionKey = std::array<uint8_t, kKeySize>;

    // `address` is "host:port" for a server relay, "p2p:<slot>" for a slot.
    VRLRelayDetail(std::shared_ptr<const std::string> address, uint8_t index, const std::string& pubkey,
                   bool isP2pSlot);
    virtual ~VRLRelayDetail();
    VRLRelayDetail(const VRLRelayDetail&) = delete;
    VRLRelayDetail& operator=(const VRLRelayDetail&) = delete;

    // Server relay: `registered`. Peer slot: a member sits behind it and forwards.
    bool isTurnRegistered() const;

    std::shared_ptr<VRLParticipantDetail> participant() const;
    void setParticipant(std::shared_ptr<VRLParticipantDetail> p);

    // Identity of this object is the key of the socket's channel table.
    const std::shared_ptr<const std::string> address;
    // The IP the host resolved to, empty until then: set on the socket's
    // resolver thread, read by the registration check and the relay tester.
    std::string resolvedIp() const;
    void setResolvedIp(std::string ip);
    std::string host;
    int32_t port = 0;
    std::atomic<uint16_t> tseq{0};
    uint8_t index = 0;
    // Written by the receive dispatch and the registration, read by every sender.
    std::atomic<bool> registered{false};
    std::atomic<uint16_t> lastSendTime{0};
    bool isP2pRelay = false;
    std::shared_ptr<VirtualChannel> channel;
    std::string pubkey;
    int64_t lastAuthTime = 0;
    SessionKey oddKey{};
    SessionKey evenKey{};
    // True once a full authentication has stored a derived key in both slots:
    // until then the slots hold zeros, which nobody may encipher or accept with.
    bool keysValid = false;
    int8_t decodeFailCount = 0;
    // Steady ms of the last payload this relay's keys deciphered; 0 = none.
    int64_t lastDecipherOkMs = 0;
    uint8_t keyId = 0;
    // A renewed key sits in the slot after keyId and no answer has named its
    // id yet: the next answer names it, whatever the id.
    bool newKeyPending = false;
    // Whether the last full authentication asked the relay to encipher what
    // it forwards, and whether the relay accepted one that asked: only then
    // is plain media from it not the relay's.
    std::atomic<bool> msgencAsked{false};
    std::atomic<bool> msgencAccepted{false};
    RelayAuthState authState = NoAuth;
    std::array<uint8_t, kIvSize> authIv{};
    std::string authEnc;
    std::string authHmac;
    // The member's public key (hex) the cached authentication was made with.
    std::string authCpub;
    std::string authAtoken;
    bool replyReceived = false;
    // An answer was taken since the registration checks last started (under
    // the owner's lock): a cycle that runs out with this relay still
    // unregistered was refused, not unheard, and starts again.
    bool answeredInCycle = false;

    // Registration answers come unenciphered with the relay's address, which
    // anyone can send with: each registration sent lets one answer in. Both
    // under the owner's lock.
    void noteRegistrationSent(int64_t steadyMs);
    bool takeRegistrationAnswer(int64_t steadyMs);
    // Whether a registration sent still awaits its answer, under the same lock.
    bool awaitsRegistrationAnswer(int64_t steadyMs);
    // The socket start in which answers or media on this relay's index from
    // another endpoint were named as a configuration fault (0: none yet):
    // named once per relay and start.
    std::atomic<int32_t> otherEndpointNamedInStart{0};

    // Runs of what the relay's answers and notices start (see the intervals above).
    VRLSpacedAction registrationRestarts{kRegistrationRestartIntervalMs};
    VRLSpacedAction relayKeyFetches{kRelayKeyFetchIntervalMs};
    VRLSpacedAction keyAgreements{kKeyAgreementIntervalMs};

private:
    RegistrationAnswers registrationAnswers_;
    mutable vrl::Mutex resolvedMutex_;
    std::string resolvedIp_ VRL_GUARDED_BY(resolvedMutex_);
    void lockParticipant() const;
    void unlockParticipant() const;

    mutable std::atomic_flag participantLock_ = ATOMIC_FLAG_INIT;
    std::shared_ptr<VRLParticipantDetail> correspondParticipant_;
};
