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
#include "VRLSdwan/Relay/RelayAuthState.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

class VirtualChannel;
class VRLParticipantDetail;

class VRLRelayDetail {
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kIvSize = 16;
    // A relay answers a registration within a round trip; an answer later
    // than this after the last registration sent to it answers nothing.
    static constexpr int64_t kRegistrationAnswerWindowMs = 3000;
    // Registrations that notices from a relay's address may cause (a
    // registration change, a user-unknown notice): one per interval, as the
    // relay needs one to send fresh turn info or to know the user again.
    static constexpr int64_t kNoticedRegistrationIntervalMs = 1000;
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
    // Steady ms of the last payload this relay's keys deciphered, and of the
    // last re-authentication that decipher failures forced; 0 = none.
    int64_t lastDecipherOkMs = 0;
    int64_t lastForcedRetryMs = 0;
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
    std::string authAtoken;
    bool replyReceived = false;

    // Registration answers come unenciphered with the relay's address, which
    // anyone can send with: one is taken only within the answer window after
    // a registration went to the relay. Both under the owner's lock.
    void noteRegistrationSent(int64_t steadyMs);
    bool awaitsRegistrationAnswer(int64_t steadyMs) const;
    // Admits the registration a notice from the relay's address asks for
    // (a registration change; a user-unknown notice on the signal channel).
    VRLRateWindow noticedRegistrations{1, kNoticedRegistrationIntervalMs};

private:
    bool registrationSent_ = false;
    int64_t registrationSentMs_ = 0;
    mutable vrl::Mutex resolvedMutex_;
    std::string resolvedIp_ VRL_GUARDED_BY(resolvedMutex_);
    void lockParticipant() const;
    void unlockParticipant() const;

    mutable std::atomic_flag participantLock_ = ATOMIC_FLAG_INIT;
    std::shared_ptr<VRLParticipantDetail> correspondParticipant_;
};
