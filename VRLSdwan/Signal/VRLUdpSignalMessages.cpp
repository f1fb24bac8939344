// The signal channel's message path: signals out to the session relays with
// spread copies and per-relay encryption; registration answers, unknown-user
// notices and signals in.
#include <algorithm>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/DatagramAdmission.h"
#include "VRLSdwan/Relay/RelayAuthState.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpMessageType.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Signal/VRLUdpSignal.h"
#include "VRLSdwan/Signal/VRLUdpSignalDelegate.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/OXGZip.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLJsonNumber.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

constexpr int32_t kTypeStateSync = 30;
constexpr uint32_t kStateSyncLogOdds = 3;
constexpr uint16_t kEncryptedFlags = VRLUdpMessageFlagEncCKeyOdd | VRLUdpMessageFlagEncCKeyEven;

std::string payloadText(const VRLUdpMessage& m) {
    return std::string(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
}

bool isEncrypted(const VRLUdpMessage& m) { return (m.flags & kEncryptedFlags) != 0; }

}  // namespace

bool isKeyedRelay(const VRLRelayDetail& relay) { return !relay.pubkey.empty() || relay.authState != NoAuth; }

bool checkCanSendAndEncrypt(const std::shared_ptr<VRLRelayDetail>& relay, const VRLUdpMessage& message,
                            int timerRepeatTimes, std::unique_ptr<Corbalith::RelayAuthHandler>& handler,
                            std::shared_ptr<VRLUdpMessage>& encrypted) {
    encrypted.reset();
    if (!relay || !relay->channel || !relay->channel->isActive()) return false;
    if (!isKeyedRelay(*relay)) return true;
    if (message.type == VRLUdpMessageTypeUserReg) return true;
    if (!relay->registered) {
        if (relay->replyReceived) return false;
        if (timerRepeatTimes == -1 && relay->keyId == 0) return false;
    }
    // Until a key is derived there is nothing to encipher with; asking the
    // handler would only log its refusal once per signal.
    if (!handler || relay->authState == NoAuth || !relay->keysValid) return false;
    encrypted = handler->encryptMsg(relay, message);
    return encrypted != nullptr;
}

bool VRLUdpSignal::sendSignal(VRLSignalPacket& packet) { return sendToRelays(packet, -1, false); }

bool VRLUdpSignal::sendCustomSignal(VRLSignalPacket& packet, int64_t to) { return sendToRelays(packet, to, true); }

bool VRLUdpSignal::sendToRelays(VRLSignalPacket& packet, int64_t to, bool custom) {
    if (account_.uid != 0 && account_.uid != initedAccount_.uid) {
        VRL_LOGE("signal account uid %lld differ from inited account uid:%lld. rid:%lld, %lld",
                 static_cast<long long>(account_.uid), static_cast<long long>(initedAccount_.uid),
                 static_cast<long long>(account_.rid), static_cast<long long>(initedAccount_.rid));
    }
    const int64_t from = senderUid();
    packet.from = from;
    const std::string text = packet.toString();
    VRLUdpMessage msg(VRLUdpMessageTypeSignal, from, to, 0, shared_const_buffer(text), shared_const_buffer());
    const int repeat = timerRepeatTimes_.load();
    // Before the first registration answer no relay forwards the signal (a
    // keyed relay does not even get it): a call placed right after login
    // would otherwise wait for the call layer's repeat.
    if (!custom) holdUntilRegistered(packet);
    int k = 0;
    for (const auto& record : records()) {
        std::shared_ptr<VRLUdpMessage> encrypted;
        bool registered = false;
        bool allowed = false;
        for (NLock lk(lock_); lk; lk.setUnlock()) {
            registered = record->registered;
            allowed = checkCanSendAndEncrypt(record, msg, repeat, authHandler_, encrypted);
        }
        if (!allowed) continue;
        const int step = ((1 << k) - 1) * kCopyStepMs;
        int delay;
        if (!custom) {
            delay = (!registered && step > kUnregisteredDelayLimitMs) ? 0 : step;
        } else {
            const int d = step - kCustomShiftMs;
            if (d < kCopyStepMs || (!registered && d > kUnregisteredDelayLimitMs)) {
                delay = 0;
            } else {
                delay = d > kCustomRandomFromMs ? static_cast<int>(vrl::Random::u32() % kCustomRandomFromMs) : d;
            }
        }
        const VRLUdpMessage& out = encrypted ? *encrypted : msg;
        innerSend(record->channel, out, delay);
        if (!custom && repeat >= kLateRunsFrom && record->channel && record->channel->isActive()) {
            record->channel->writeAndFlush(out);
        }
        ++k;
    }
    if (k > 0) {
        sendFailCount_ = 0;
        if (!custom) {
            if (packet.type != kTypeStateSync) {
                VRL_LOGI("send signal: %s (%d)\n", VRLLogText::escape(text).c_str(), k);
            } else if (vrl::Random::fastRandom() % kStateSyncLogOdds == 0) {
                VRL_LOGI("send signal(1/3): %s (%d)\n", VRLLogText::escape(text).c_str(), k);
            }
        }
    } else {
        VRL_LOGW("skip send signal because no relay can send: %s\n", VRLLogText::escape(text).c_str());
        ++sendFailCount_;
    }
    lastFullSendTime_ = vrl::KitClock::steadyMs();
    return k > 0;
}

// Under lock_.
bool VRLUdpSignal::anyRelayRegistered() const {
    for (const auto& record : *signalRelays_) {
        if (record->registered) return true;
    }
    return false;
}

// Checked and held in one step: an answer that registers us meanwhile sends
// what is held right after it.
void VRLUdpSignal::holdUntilRegistered(const VRLSignalPacket& packet) {
    NLock lk(lock_);
    if (anyRelayRegistered()) return;
    if (held_.size() >= kMaxHeldSignals) {
        VRL_LOGW("signal not held: %zu already wait for the registration", held_.size());
        return;
    }
    held_.push_back(HeldSignal{packet, vrl::KitClock::steadyMs()});
}

void VRLUdpSignal::sendHeldSignals() {
    std::vector<HeldSignal> due;
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        if (held_.empty() || !anyRelayRegistered()) return;
        due.swap(held_);
    }
    const int64_t now = vrl::KitClock::steadyMs();
    for (auto& h : due) {
        if (now - h.heldAtMs > kHoldUntilRegisteredMs) continue;
        VRL_LOGI("send held signal now that a relay registered us: type %d, %lld ms late",
                 static_cast<int>(h.packet.type), static_cast<long long>(now - h.heldAtMs));
        sendToRelays(h.packet, -1, false);
    }
}

void VRLUdpSignal::innerSend(const std::shared_ptr<VirtualChannel>& channel, const VRLUdpMessage& message,
                             int delayMs) {
    if (!channel || !channel->isActive()) return;
    if (delayMs < 1) {
        channel->writeAndFlush(message);
        return;
    }
    auto socket = currentSocket();
    if (!socket) return;
    auto timer = socket->getTimer();
    timer->expires_after(std::chrono::milliseconds(delayMs));
    std::weak_ptr<VRLUdpSignal> weakSelf = shared_from_this();
    std::weak_ptr<VirtualChannel> weakChannel = channel;
    timer->async_wait([weakSelf, weakChannel, timer, copy = message](const boost::system::error_code& ec) {
        auto self = weakSelf.lock();
        auto ch = weakChannel.lock();
        if (!ec && self && ch && ch->isActive()) ch->writeAndFlush(copy);
        timer->cancel();
    });
}

// ---- receiving ----------------------------------------------------------------
// Anybody can send datagrams to this port, and anyone with a relay's address
// can send what the relays send: every line the receive path writes for what
// arrives is sampled (one per interval at each place, with a count).

void VRLUdpSignal::receivedUmsg(std::shared_ptr<VirtualChannel> channel, std::shared_ptr<VRLUdpMessage> msg) {
    if (!msg || !admitted(channel, *msg)) return;
    switch (msg->type) {
        case VRLUdpMessageTypeUserRegReceived:
            onRegisterAnswer(channel, msg);
            sendHeldSignals();
            break;
        case VRLUdpMessageTypeUserRegNoExist: onUserUnknown(channel, msg); break;
        case VRLUdpMessageTypeSignal: onSignal(channel, msg); break;
        default: break;  // no one sends other types here: refused above
    }
}

bool VRLUdpSignal::admitted(const std::shared_ptr<VirtualChannel>& channel, const VRLUdpMessage& msg) {
    using Source = DatagramAdmission::Source;
    const Source source = DatagramAdmission::whoMaySend(DatagramAdmission::Receiver::kSignalChannel,
                                                        static_cast<int>(msg.type), msg.flags);
    bool ok = false;
    if (channel && source != Source::kNobody) {
        NLock lk(lock_);
        const Records& relays = *signalRelays_;
        if (source == Source::kNamedRelay) {
            ok = msg.tid < relays.size() && relays[msg.tid]->channel == channel;
        } else {
            for (const auto& r : relays) {
                if (r->channel != channel) continue;
                ok = source == Source::kAnyRelay || !isKeyedRelay(*r);
                break;
            }
        }
    }
    if (ok) return true;
    ++refusedDatagrams_;
    // Anybody can send to this port: one line per interval, counting the rest.
    uint64_t more = 0;
    if (refusedLog_.admit(&more)) {
        const std::string origin = originAddress(channel);
        VRL_LOGW("refuse signal channel type %d flags 0x%x on tid %d from %s: %s (%llu more refused)",
                 static_cast<int>(msg.type), static_cast<unsigned>(msg.flags), static_cast<int>(msg.tid),
                 origin.empty() ? "nullstr" : VRLLogText::escape(origin).c_str(), DatagramAdmission::describe(source),
                 static_cast<unsigned long long>(more));
    }
    return false;
}

std::string VRLUdpSignal::originAddress(const std::shared_ptr<VirtualChannel>& channel) const {
    auto socket = currentSocket();
    auto origin = socket ? socket->getOriginAddr(channel) : nullptr;
    return origin ? *origin : std::string();
}

bool VRLUdpSignal::fromStaleSocket(const std::shared_ptr<VirtualChannel>& channel, bool noExist) {
    auto socket = currentSocket();
    auto origin = socket ? socket->getOriginAddr(channel) : nullptr;
    auto current = (socket && origin) ? socket->getRelayChannel(origin) : nullptr;
    if (current == channel) return false;
    if (noExist) {
        VRL_LOG_SAMPLED(VRL_LOGI, "socket已更新，原socket的VRLUdpMessageTypeUserRegNoExist消息废弃. %s\n",
                        origin ? VRLLogText::escape(*origin).c_str() : "nullstr");
    } else {
        VRL_LOG_SAMPLED(VRL_LOGI, "socket已更新，原socket的RegReceived消息废弃\n");
    }
    return true;
}

std::shared_ptr<VRLSignalServerDetail> VRLUdpSignal::recordOf(const Records& records,
                                                              const std::shared_ptr<VirtualChannel>& channel) const {
    NLock lk(lock_);
    for (const auto& r : records) {
        if (r->channel == channel) return r;
    }
    return nullptr;
}

void VRLUdpSignal::onRegisterAnswer(const std::shared_ptr<VirtualChannel>& channel,
                                    const std::shared_ptr<VRLUdpMessage>& msg) {
    if (fromStaleSocket(channel, false)) return;
    const Records relays = records();
    const std::string payload = payloadText(*msg);
    if (msg->tid >= relays.size()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "receive user registered msg with error tid:%d (%zu bytes)\n",
                        static_cast<int>(msg->tid), payload.size());
        return;
    }
    const auto record = relays[msg->tid];
    if (record->channel != channel) {
        // The tid names another relay's record: only that relay answers for it.
        const std::string origin = originAddress(channel);
        VRL_LOG_SAMPLED(VRL_LOGW, "drop user reg answer for tid:%d from %s: not that relay's channel",
                        static_cast<int>(msg->tid), origin.empty() ? "nullstr" : VRLLogText::escape(origin).c_str());
        return;
    }
    // Answers come unenciphered: one that answers no registration of ours
    // would otherwise unregister the user at a stranger's whim, and each
    // would start whatever its result code asks for.
    bool asked = false;
    bool wasRegistered = false;
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        asked = record->takeRegistrationAnswer(vrl::KitClock::steadyMs());
        wasRegistered = record->registered;
        // A keyed relay's answer counts only with a result code (below):
        // without one it changes nothing, not even the note that the relay
        // answered.
        if (asked && !isKeyedRelay(*record)) record->replyReceived = true;
    }
    if (!asked) {
        VRL_LOG_SAMPLED(VRL_LOGI, "ignore a user reg answer on tid:%d: no registration awaits one",
                        static_cast<int>(msg->tid));
        return;
    }
    takeRegisterAnswer(record, *msg, payload);
    // A relay that took the registration back is asked again, as after a
    // UserRegNoExist notice.
    bool lost = false;
    for (NLock lk(lock_); lk; lk.setUnlock()) lost = wasRegistered && !record->registered;
    if (lost) registerAgainWith(record);
}

void VRLUdpSignal::takeRegisterAnswer(const std::shared_ptr<VRLSignalServerDetail>& record, const VRLUdpMessage& msg,
                                      const std::string& payload) {
    if (payload.empty()) {
        NLock lk(lock_);
        acceptAnswerWithoutResult(*record);
        return;
    }
    if (recentPayloads_.seen(payload)) {
        NLock lk(lock_);
        if (record->registered) return;
    } else {
        recentPayloads_.add(payload);
    }
    nlohmann::json body;
    std::string why;
    if (!VRLJsonGuard::parse(payload, body, &why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse user reg return:%s (%zu bytes)", why.c_str(), payload.size());
        return;
    }
    VRL_LOG_SAMPLED(VRL_LOGI, "UserReg %lld : %lld received :%s by %s (%d) ", static_cast<long long>(account_.uid),
                    static_cast<long long>(account_.rid), VRLLogText::escape(payload).c_str(), record->address->c_str(),
                    static_cast<int>(msg.tid));
    if (body.is_object() && body.contains("rid")) {
        if (msg.from != account_.uid) {
            VRL_LOG_SAMPLED(VRL_LOGW, "receive UserRegReceived not to me, me:%llu. Umsg from:%lld. this:%p",
                            static_cast<unsigned long long>(account_.uid), static_cast<long long>(msg.from),
                            static_cast<const void*>(this));
            return;
        }
        const auto& rid = body["rid"];
        const std::string ridText = rid.is_string() ? rid.get<std::string>() : rid.dump();
        if (ridText != std::to_string(account_.rid)) {
            VRL_LOG_SAMPLED(VRL_LOGW, "UserRegReceived with rid:%s different than self rid:%lld, be kicked out. %s",
                            VRLLogText::escape(ridText).c_str(), static_cast<long long>(account_.rid),
                            VRLLogText::escape(payload).c_str());
            if (authHandler_) authHandler_->needToCheckLogin(account_.uid);
        }
    }
    if (body.is_object() && body.contains("ret")) {
        // A result code is a whole number within an int: a cast of anything
        // else is undefined (1e300) or wraps to another code (2^32 + 2 to
        // "success"), so such a field counts as no result at all.
        const auto ret =
            VRLJsonNumber::wholeIn(body["ret"], std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        if (ret) {
            const int code = static_cast<int>(*ret);
            if (!authHandler_) {
                VRL_LOG_SAMPLED(VRL_LOGW,
                                "%lld UserRegReceived with ret:%d. BUT relayhandler is null. FORCE DROP IT. "
                                "me:%lld.this:%p",
                                static_cast<long long>(msg.from), code, static_cast<long long>(account_.uid),
                                static_cast<const void*>(this));
                return;
            }
            for (NLock lk(lock_); lk; lk.setUnlock()) record->replyReceived = true;
            const int action = authHandler_->handleResultCode(code, record, account_.uid, lock_);
            if (action == Corbalith::RelayAuthHandler::kActionNoChange) return;
            NLock lk(lock_);
            if (record->registered) {
                // A key id beyond what relays count (1e300, a negative
                // number) names no key: as if the answer held none.
                if (const auto keyId = Corbalith::RelayAuthHandler::answeredKeyId(body)) {
                    authHandler_->updateKeyId(record, *keyId);
                    record->registered = true;
                    record->authState = AuthDone;
                    return;
                }
                VRL_LOG_SAMPLED(VRL_LOGE, "relay reg success but cannot find ckeyId field.");
                record->registered = false;
                record->authState = AuthRetry;
            }
            // Answers without success late in a check give it more runs.
            const int t = timerRepeatTimes_.load();
            if (t > 3) {
                const uint32_t r = vrl::Random::u32();
                const bool lower = t == 4 ? (r % 4 == 0) : t == 5 ? (r % 2 == 0) : (r % 10 == 0);
                if (lower) {
                    timerRepeatTimes_ = t - 1;
                    VRL_LOGI("reduce signal timer cnt from %d to %d to make retry longer.", t, t - 1);
                }
            }
            return;
        }
        VRL_LOG_SAMPLED(VRL_LOGE, "relay reg response ret field should be number. But not. (%zu bytes)",
                        payload.size());
    }
    NLock lk(lock_);
    acceptAnswerWithoutResult(*record);
}

// Under lock_. An answer without a result code registers a relay that takes
// plain text. A keyed relay never does: such an answer would turn its
// signalling to plain text both ways. Nor does it stop that relay's
// signalling until the next registration (anyone sending with the relay's
// address could repeat it for ever): it is ignored, and state and keys stay.
void VRLUdpSignal::acceptAnswerWithoutResult(VRLSignalServerDetail& record) {
    if (!isKeyedRelay(record)) {
        record.registered = true;
        record.authState = NoAuth;
        return;
    }
    uint64_t more = 0;
    if (noResultLog_.admit(&more))
        VRL_LOGW("keyed relay %s answered user reg without result: ignored (%llu more ignored)",
                 record.address->c_str(), static_cast<unsigned long long>(more));
}

bool VRLUdpSignal::registerAgainWith(const std::shared_ptr<VRLSignalServerDetail>& record) {
    NLock lk(lock_);
    record->registered = false;
    // An armed check registers every unregistered relay when it runs. (A
    // check that found every relay registered leaves no timer armed.)
    if (checkTimer_) return false;
    // Anyone can send the notice or answer that led here with the relay's
    // address: the checks start at most once per interval for this relay,
    // and ones asked for inside the interval start when it ends, so a relay
    // that really lost the user has it again within the interval.
    const int64_t wait = record->registrationRestarts.book(vrl::KitClock::steadyMs());
    startCheckUserRegister(std::max<int64_t>(wait, kFirstCheckMs));
    return true;
}

void VRLUdpSignal::onUserUnknown(const std::shared_ptr<VirtualChannel>& channel,
                                 const std::shared_ptr<VRLUdpMessage>& msg) {
    if (fromStaleSocket(channel, true)) return;
    const Records relays = records();
    auto record = recordOf(relays, channel);
    if (!record) {
        const std::string origin = originAddress(channel);
        if (origin.empty()) {
            VRL_LOG_SAMPLED(VRL_LOGW, "received a UserRegNoExist from a nullstr-addr. tid:%d",
                            static_cast<int>(msg->tid));
        } else if (msg->tid >= relays.size()) {
            VRL_LOG_SAMPLED(VRL_LOGW, "receive user UserRegNoExist msg with error tid:%d\n",
                            static_cast<int>(msg->tid));
        } else {
            VRL_LOG_SAMPLED(
                VRL_LOGW, "received UserRegNoExist from maybe-bad-address: %s. tid:%d .Address should be:%s",
                VRLLogText::escape(origin).c_str(), static_cast<int>(msg->tid), relays[msg->tid]->address->c_str());
        }
        return;
    }
    // A relay that forgot the user forgot its session keys too: a keyed one
    // gets a full authentication, as often as a key agreement may start.
    bool agree = false;
    for (NLock lk(lock_); lk; lk.setUnlock())
        agree = authHandler_ && record->authState != NoAuth && Corbalith::RelayAuthHandler::mayStartKeyAgreement(*record);
    if (agree) authHandler_->setToRetryAuthConn(record, account_.uid, lock_);
    if (!registerAgainWith(record))
        VRL_LOG_SAMPLED(VRL_LOGI, "Received UserRegNoExist from %d:%s: the registration check %d registers it again",
                        static_cast<int>(record->index), record->address->c_str(), timerRepeatTimes_.load());
}

void VRLUdpSignal::onSignal(const std::shared_ptr<VirtualChannel>& channel, const std::shared_ptr<VRLUdpMessage>& msg) {
    const Records relays = records();
    // Admitted on a session relay's own channel (plain only from a relay
    // without a key); the list may have been replaced since.
    const auto record = recordOf(relays, channel);
    if (!record) return;
    ++record->signalRecvCount;
    const bool enciphered = isEncrypted(*msg);
    if (enciphered) {
        if (!authHandler_) {
            VRL_LOGW("received a encrypted msg from tid:%d, user:%lld, type:%d, But authHandler is null. FORCE DROP IT. "
                     "me:%lld.",
                     static_cast<int>(msg->tid), static_cast<long long>(msg->from), static_cast<int>(msg->type),
                     static_cast<long long>(account_.uid));
            return;
        }
        bool ok;
        int fails;
        bool force = false;
        for (NLock lk(lock_); lk; lk.setUnlock()) {
            ok = authHandler_->tryDecryptIfNeed(record, msg);
            fails = record->decodeFailCount;
            force = !ok && fails >= kDecodeFailRetry && Corbalith::RelayAuthHandler::mayForceRetry(*record);
        }
        if (!ok) {
            if (force) {
                VRL_LOGW("Too many decode fail in udp relay tid %d,%s, user:%lld. Cnt:%d. Retry register to it. "
                         "timerRepeatTimes:%d",
                         static_cast<int>(msg->tid), record->address->c_str(), static_cast<long long>(account_.uid),
                         fails, timerRepeatTimes_.load());
                authHandler_->setToRetryAuthConn(record, account_.uid, lock_);
                registerAgainWith(record);
            }
            return;
        }
    }
    std::string payload = payloadText(*msg);
    if (recentPayloads_.seen(payload)) return;
    recentPayloads_.add(payload);
    if (msg->hasFlag(VRLUdpMessageFlagGzip)) {
        const auto inflated = OXGZip::gunzippedData(boost::asio::buffer(payload));
        payload = inflated.first ? std::string(reinterpret_cast<const char*>(inflated.first.get()), inflated.second)
                                 : std::string();
    }
    std::shared_ptr<VRLSignalPacket> packet;
    try {
        packet = VRLSignalPacket::initWithData(boost::asio::buffer(payload));
    } catch (const std::exception& e) {
        VRL_LOG_SAMPLED(VRL_LOGE, "failed to parse signal packet. me:%lld, raw signal data:%s. e:%s",
                        static_cast<long long>(account_.uid), VRLLogText::escape(payload).c_str(), e.what());
        return;
    }
    if (packet->to != account_.uid) {
        VRL_LOG_SAMPLED(VRL_LOGW, "receive signal not to me, me:%llu packet:%s",
                        static_cast<unsigned long long>(account_.uid), VRLLogText::escape(packet->toString()).c_str());
        return;
    }
    // One signal in other bytes (reordered keys, spacing, a rewritten first
    // block) passes the payload filter: its id decides. Senders draw ids at
    // random (version-4 UUIDs). An enciphered signal is known by its id
    // alone: the IV, which its tag does not cover, lets whoever holds a copy
    // rewrite the first block, and with it the sender's id.
    if (!packet->uuid.empty()) {
        const std::string id = enciphered ? packet->uuid : std::to_string(packet->from) + "/" + packet->uuid;
        if (recentIds_.seen(id)) return;
        recentIds_.add(id);
    }
    packet->source = 1;
    std::shared_ptr<VRLUdpSignalDelegate> delegate;
    for (NLock lk(lock_); lk; lk.setUnlock()) delegate = delegate_;
    if (delegate) delegate->receivedSignalPacket(*packet);
}
