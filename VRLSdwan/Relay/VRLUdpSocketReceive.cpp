// The receive dispatch: admits a datagram only from whom it claims to come
// from (DatagramAdmission), feeds the metrics
// and the traffic counters, handles the relays' registration notices, drops
// repeated retransmission requests, deciphers and delivers the rest.
#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Metrix/OXNetworkWithSrvRelayMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Relay/DatagramAdmission.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpMessageMetrixFacts.h"
#include "VRLSdwan/Relay/VRLUdpSocket.h"
#include "VRLSdwan/Relay/VRLUdpSocketDelegate.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLJsonNumber.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

bool isMemberDirect(int type) {
    return type == VRLUdpMessageTypeTurnProbe || type == VRLUdpMessageTypeTurnProbeAck ||
           type == VRLUdpMessageTypeTurnProbe2;
}

bool isNack(int type) {
    return type == VRLUdpMessageTypeVideoNack || type == VRLUdpMessageTypeThumbNack ||
           type == VRLUdpMessageTypeNonUniDataNack || type == VRLUdpMessageTypeUniDataNack;
}


constexpr uint16_t kEncFlags = VRLUdpMessageFlagEncCKeyOdd | VRLUdpMessageFlagEncCKeyEven;
// The relays' result code for an accepted registration.
constexpr int kResultRegistered = 2;

}  // namespace

uint64_t VRLUdpSocket::refusedDatagrams() const { return admission->refused(); }

void VRLUdpSocket::receivedUmsg(std::shared_ptr<VirtualChannel> channel, std::shared_ptr<VRLUdpMessage> msg) {
    const auto s = virtualSocket();
    if (!s || !msg) return;
    const int type = static_cast<int>(msg->type);
    const int servers = relayInfo->serverRelayCount();
    const int slots = peerSlotsInUse();
    if (!isMemberDirect(type) && msg->tid >= servers + slots) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "umsg with wrong tid %d in user %lld. type:%d. from:%lld. session:%lld. payload size:%ld."
                        "isRelay:%d. My max p2p relay num:%d, tid num:%d",
                 static_cast<int>(msg->tid), uid, type, static_cast<long long>(msg->from),
                 static_cast<long long>(msg->to), static_cast<long>(msg->payload.size()),
                 msg->hasFlag(VRLUdpMessageFlagViaP2pRelay) ? 1 : 0, slots, servers + slots);
        return;
    }
    // Before any handler: only who may send what the datagram claims to be,
    // from where, gets further.
    if (!admission->admit(channel, *msg, s)) return;
    if (msg->hasFlag(VRLUdpMessageFlagViaP2pRelay)) {
        if (!p2pImpl->p2pRelayHandleMessage(*msg, channel, s)) return;
        p2pRelayMsgSeen = true;
    }
    const auto wire = static_cast<uint16_t>(msg->internalSize() + kWireOverhead);
    const int details = relayInfo->relayDetailCount();
    if (msg->tid >= servers) {
        if (msg->tid >= details) {
            VRL_LOG_SAMPLED(VRL_LOGW, "udp msg tid %d larger than relay detail size:%d", static_cast<int>(msg->tid),
                            details);
        } else if (const auto r = relayInfo->detail(msg->tid)) {
            auto m = r->participant();
            if (!m) {
                m = p2pImpl->correspondParticipantOfTid(msg->tid, relayInfo);
                if (m) r->setParticipant(m);
            }
            if (m) {
                // A peer relay sends no heartbeats: what it forwards is what
                // keeps its path from looking idle.
                if (type != VRLUdpMessageTypeKeepAlive) m->lastRecvTime = vrl::KitClock::wallMs();
                if (const auto p = std::dynamic_pointer_cast<OXNetworkWithP2pRelayMetrix>(trafficMetrix))
                    p->addP2pIn(msg->tid - servers, wire);
            }
        }
    }
    metrix->processReceivedUmsg(metrixFactsOf(*msg));
    if (trafficMetrix) {
        if (msg->tid < servers)
            trafficMetrix->addRelayIn(msg->tid, wire);
        else
            trafficMetrix->inBytes.addValue(wire);
        trafficMetrix->recvPerType.add(type, wire);
    }

    switch (type) {
        case VRLUdpMessageTypeTurnRegReceived:
            handleRegistrationAnswer(*msg);
            return;
        case VRLUdpMessageTypeTurnRegNoExist:
            handleRegNoExist(*msg);
            return;
        case VRLUdpMessageTypeTurnInfo:
        case VRLUdpMessageTypeTurnProbe:
        case VRLUdpMessageTypeTurnProbeAck:
        case VRLUdpMessageTypeTurnProbe2:
        case VRLUdpMessageTypeTurnP2pRelayEnable:
        case VRLUdpMessageTypeTurnInfoAddition:
        case VRLUdpMessageTypeTurnSync:
            p2pImpl->receiveP2pRelayNegotiateMsg(channel, msg, *this, s);
            return;
        case VRLUdpMessageTypeTurnRegChange: {
            VRL_LOG_SAMPLED(VRL_LOGI,
                            "p2p: receive turnRegChange from tid:%d, retry turnRegister and expect a new turn info. "
                            "%lld",
                            static_cast<int>(msg->tid), uid);
            // Anyone can send this with the relay's address: the relay still
            // has the member, so it makes one registration, no more often
            // than the relay's notices may restart the registration.
            const auto r = relayInfo->detail(msg->tid);
            if (r && r->isTurnRegistered() && registerCheckCount.load() == kNoCycle &&
                r->registrationRestarts.tryNow(vrl::KitClock::steadyMs()))
                turnRegister(r, false);
            return;
        }
        case VRLUdpMessageTypeP2pHeartbeat:
            // Logged only once the sender proved to be that member.
            if (p2pImpl->heartbeatFrom(msg->from, channel, s))
                VRL_LOG_SAMPLED(VRL_LOGI, "p2p: receive p2p heartbeat from:%lld", static_cast<long long>(msg->from));
            return;
        default:
            break;
    }
    if (isNack(type)) {
        // Each relay enciphers its copy with its own key and IV, so copies
        // are only recognisable once deciphered.
        if (!decryptForDelivery(msg) || nackSeenBefore(msg->payload)) return;
    } else {
        if (msg->from == uid) {
            if (type == VRLUdpMessageTypeKeepAlive || type == VRLUdpMessageTypeAudio) return;
            VRL_LOG_SAMPLED(VRL_LOGW, "receive unexpected umsg type:%d size:%d from self", type,
                            static_cast<int>(wire));
        }
        if (!decryptForDelivery(msg)) return;
    }
    if (auto d = delegate()) d->receivedUmsg(*msg);
}

bool VRLUdpSocket::nackSeenBefore(const shared_const_buffer& payload) {
    if (recentPayloadSet.count(payload) != 0) return true;
    recentPayloads.push_back(payload);
    recentPayloadSet.insert(payload);
    while (recentPayloads.size() > kNackWindow) {
        recentPayloadSet.erase(recentPayloads.front());
        recentPayloads.pop_front();
    }
    return false;
}

bool VRLUdpSocket::decryptForDelivery(const std::shared_ptr<VRLUdpMessage>& msg) {
    const int type = static_cast<int>(msg->type);
    const auto r = relayInfo->detail(msg->tid);
    if ((msg->flags & kEncFlags) == 0) {
        // Our relays encipher everything they forward once asked to: plain
        // media from a relay that accepted the request is not theirs. A relay
        // registered before encryption was switched on was never asked.
        if (requireEncryptedMedia && encryptPayload && isStreamMessageType(type) && !msg->payload.empty() && r &&
            !r->isP2pRelay && r->authState == AuthDone && r->msgencAccepted) {
            const uint64_t dropped = ++plainMediaDropped_;
            VRL_LOG_SAMPLED(VRL_LOGW, "drop unencrypted type %d from %lld on tid %d (%llu so far)", type,
                            static_cast<long long>(msg->from), static_cast<int>(msg->tid),
                            static_cast<unsigned long long>(dropped));
            return false;
        }
        return true;
    }
    if (!r) {
        // Ciphertext never reaches the session as if it were plain.
        VRL_LOG_SAMPLED(VRL_LOGW, "received a encrypted msg from tid:%d, user:%lld, type:%d. Tid seems wrong.",
                        static_cast<int>(msg->tid), static_cast<long long>(msg->from), type);
        return false;
    }
    bool retry = false;
    {
        // A registration answer on another run thread rewrites the record's
        // state, keys and failure count under `mutex`; deciphering reads and
        // counts them.
        NLock lk(mutex);
        if (authHandler && authHandler->tryDecryptIfNeed(r, msg)) return true;
        retry = r->decodeFailCount > kMaxDecodeFailures && Corbalith::RelayAuthHandler::mayForceRetry(*r);
        if (retry) {
            VRL_LOGW("Too many decode fail in udp relay tid %d, user:%lld. Cnt:%d. Retry register to it.",
                     static_cast<int>(msg->tid), uid, static_cast<int>(r->decodeFailCount));
            if (authHandler) authHandler->setToRetryAuthConn(r, uid, mutex);
        }
    }
    if (retry) registerAgainWith(r);
    return false;
}

void VRLUdpSocket::handleRegistrationAnswer(const VRLUdpMessage& msg) {
    const auto r = relayInfo->detail(msg.tid);
    if (!r) {
        VRL_LOG_SAMPLED(VRL_LOGW, "received TurnRegReceived with bad tid:%d", static_cast<int>(msg.tid));
        return;
    }
    bool refused = false;
    {
        NLock lk(mutex);
        // Answers come unenciphered with the relay's address, which anyone
        // can send with: one that answers no registration of ours would
        // otherwise unregister the member at a stranger's whim, and each
        // would start whatever its result code asks for.
        if (!r->takeRegistrationAnswer(vrl::KitClock::steadyMs())) {
            VRL_LOG_SAMPLED(VRL_LOGI, "ignore a registration answer on tid:%d: no registration awaits one",
                            static_cast<int>(msg.tid));
            return;
        }
        takeRegistrationAnswer(r, msg);
        r->answeredInCycle = true;
        refused = !r->registered;
    }
    // A relay that took the registration back, or refused it, is asked
    // again, as after a NoExist notice: a running check does so, and with
    // none running (an answer after the checks ran out) nothing else would
    // ask it before the socket restarts.
    if (refused) registerAgainWith(r);
}

void VRLUdpSocket::takeRegistrationAnswer(const std::shared_ptr<VRLRelayDetail>& r, const VRLUdpMessage& msg) {
    r->replyReceived = true;
    if (msg.payload.empty()) {
        if (r->pubkey.empty()) r->registered = true;
        return;
    }
    const std::string text = msg.payload.toString();
    nlohmann::json doc;
    std::string why;
    // The answer's lines are sampled, and a malformed one is logged by its
    // length only.
    if (!VRLJsonGuard::parse(text, doc, &why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse user reg return:%s (%zu bytes)", why.c_str(), text.size());
        return;
    }
    // A result code is a whole number within an int; anything else (a real
    // beyond it, an integer a cast would wrap to another code) counts as none.
    const auto ret =
        doc.is_object() && doc.contains("ret")
            ? VRLJsonNumber::wholeIn(doc["ret"], std::numeric_limits<int>::min(), std::numeric_limits<int>::max())
            : std::nullopt;
    const int code = static_cast<int>(ret.value_or(0));
    const auto keyId = Corbalith::RelayAuthHandler::answeredKeyId(doc);
    // The relay answers every registration of a round, each naming the key
    // in use: a repeat of the state the record is in changes nothing.
    if (ret && code == kResultRegistered && keyId && r->registered && r->authState == AuthDone &&
        !r->newKeyPending && static_cast<uint8_t>(*keyId) == r->keyId)
        return;
    if (!r->registered)
        VRL_LOG_SAMPLED(VRL_LOGI, "TurnReg %lld : %lld received :%s by %s (%d) ", uid, sessionId,
                        VRLLogText::escape(text).c_str(), r->address->c_str(), static_cast<int>(msg.tid));
    if (ret && authHandler) {
        const int action = authHandler->handleResultCode(code, r, uid, mutex);
        if (action != Corbalith::RelayAuthHandler::kActionNoChange && r->registered) {
            if (keyId) {
                authHandler->updateKeyId(r, *keyId);
                r->msgencAccepted = r->msgencAsked.load();
                r->registered = true;
                r->authState = AuthDone;
            } else {
                VRL_LOG_SAMPLED(VRL_LOGE, "relay reg success but cannot find Ckeyid field.");
                r->registered = false;
                r->authState = AuthRetry;
            }
        }
    } else if (r->pubkey.empty()) {
        r->registered = true;
    } else {
        VRL_LOG_SAMPLED(VRL_LOGE, "relay reg response ret field should be number. But not. (%zu bytes)",
                        text.size());
    }
}

void VRLUdpSocket::handleRegNoExist(const VRLUdpMessage& msg) {
    const auto r = relayInfo->detail(msg.tid);
    if (!r || r->isP2pRelay) return;
    if (!registerAgainWith(r))
        VRL_LOG_SAMPLED(VRL_LOGI, "received RegNoExist from %s: the registration check %d registers it again",
                        r->address->c_str(), registerCheckCount.load());
}

bool VRLUdpSocket::registerAgainWith(const std::shared_ptr<VRLRelayDetail>& r) {
    NLock lk(mutex);
    r->registered = false;
    // A running cycle registers every unregistered relay at its next check.
    if (registerCheckCount.load() != kNoCycle) return false;
    // Anyone can send the notice or answer that led here with the relay's
    // address: the cycle starts at most once per interval for this relay,
    // and one asked for inside the interval starts when the interval ends,
    // so a relay that really lost the member has it again within it.
    const int64_t wait = r->registrationRestarts.book(vrl::KitClock::steadyMs());
    startCheckTurnRegister(std::max<int64_t>(wait, kRegisterFirstDelayMs));
    return true;
}
