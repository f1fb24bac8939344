/*
 * Drives one member's registration with a test relay step by step from the test's thread, while
 * the socket receives on its own. A registration body is filled by the handler, written through
 * the record's channel and answered into the recording delegate, from which `next` picks messages
 * in order of arrival. `applyReply` then turns the answer into changes of the shared record, which
 * decides what the following registration contains. `consumed_` moves forward only, so a message
 * passed over while looking for another type is not found later.
 */
#include "RelayServiceHarness.h"

#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace relaytest {

// Missing fields of `relay` become id -1, port 0 and an empty key; the empty key selects the
// keyless branches of sendRegistration and applyReply. The login is built before the handler that
// takes it, which relies on the declaration order in the class.
RelayServiceHarness::RelayServiceHarness(vrltest::TestService& svc, const nlohmann::json& relay, int64_t userId,
                                         int64_t sessionId)
    : service(svc),
      relayId(relay.value("id", -1)),
      uid(userId),
      session(sessionId),
      login(std::make_shared<FakeLogin>(userId, "atoken-" + std::to_string(userId))),
      handler(Corbalith::RelayAuthTypeUdp, login),
      socket(createForTest()),
      delegate(std::make_shared<RecordingDelegate>()) {
    handler.generateMyNewEccKey();
    record = std::make_shared<VRLRelayDetail>(
        std::make_shared<const std::string>("127.0.0.1:" + std::to_string(relay.value("port", 0))), 0,
        relay.value("pub", ""), false);
    socket->addRelays({record});
    socket->startForTest(1, delegate);
    // The relay's address is numeric: it resolves at once, but on the socket's thread.
    for (int i = 0; i < 5000; ++i) {
        if (std::static_pointer_cast<ClientVirtualChannel>(record->channel)->endpoint().port() != 0) break;
        VRLUtils::msleep(1);
    }
}

// Closes the socket while the delegate and the record still exist, as members are destroyed after
// this body.
RelayServiceHarness::~RelayServiceHarness() { socket->close(); }

bool RelayServiceHarness::sendRegistration(bool msgenc, const std::function<void(nlohmann::json&)>& tamper) {
    nlohmann::json body = {{"innerIp", "0.0.0.0:" + std::to_string(socket->localEndPoint().port())}, {"seq", 0}};
    if (!record->pubkey.empty()) {
        if (handler.addRelayAuthFields(body, record)) {
            // A heartbeat carries no "auth"; indexing it here would create one and change the kind
            // of registration.
            if (!body.contains("Heartbeat")) body["auth"]["msgenc"] = msgenc;
        } else if (record->authState == AuthWait) {
            // Nothing goes out while the handler waits, for example for a new token. In other
            // states a body without authentication fields is still sent.
            return false;
        }
    }
    // Runs last so that a test can alter any field or replace the whole body; `lastBody` then
    // holds what was really sent.
    if (tamper) tamper(body);
    lastBody = body;
    VRLUdpMessage msg(VRLUdpMessageTypeTurnReg, uid, session, 0, shared_const_buffer(body.dump()),
                      shared_const_buffer());
    msg.tid = record->index;
    record->channel->writeAndFlush(msg);
    return true;
}

std::shared_ptr<VRLUdpMessage> RelayServiceHarness::next(int type, std::chrono::milliseconds timeout) {
    // One deadline for the whole call, so datagrams of other types do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto got = delegate->received();
        for (; consumed_ < got.size(); ++consumed_) {
            if (got[consumed_].msg->type == type) return got[consumed_++].msg;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waits for one message more than the copy held: with 3 seen, for a total of 4. One that
        // arrives after the copy was taken already counts.
        if (left.count() <= 0 || !delegate->waitFor(got.size() + 1, left)) return nullptr;
    }
}

int RelayServiceHarness::applyReply(const std::shared_ptr<VRLUdpMessage>& reply) {
    if (!reply) return kNoReply;
    record->replyReceived = true;
    const auto doc = nlohmann::json::parse(reply->payload.toString(), nullptr, false);
    // Parsing without exceptions yields a non-object for bad JSON, which ends here too. For a
    // keyless relay any such reply counts as registered, although the result is still kNoReply.
    if (!doc.is_object() || !doc.contains("ret") || !doc["ret"].is_number()) {
        if (record->pubkey.empty()) record->registered = true;
        return kNoReply;
    }
    const int action = handler.handleResultCode(doc["ret"].get<int>(), record, uid, mutex);
    // After success the key id is needed to file the session key, so a reply without one is turned
    // into a retry. Action 7 keeps whatever the handler set.
    if (action != 7 && record->registered) {
        if (doc.contains("ckeyId") && doc["ckeyId"].is_number()) {
            handler.updateKeyId(record, doc["ckeyId"].get<int64_t>());
            record->registered = true;
            record->authState = AuthDone;
        } else {
            record->registered = false;
            record->authState = AuthRetry;
        }
    }
    return action;
}

int RelayServiceHarness::registerOnce(bool msgenc, const std::function<void(nlohmann::json&)>& tamper, int answers) {
    if (!sendRegistration(msgenc, tamper)) return kNoReply;
    int action = kNoReply;
    // The last answer decides the result; each one is waited for up to the default timeout.
    for (int i = 0; i < answers; ++i) action = applyReply(next(VRLUdpMessageTypeTurnRegReceived));
    return action;
}

std::shared_ptr<VRLUdpMessage> RelayServiceHarness::injectAndReceive(int type, const std::string& payload,
                                                                     bool encrypt) {
    // Hex, because the command travels as JSON and the payload may be arbitrary bytes. The message
    // is returned as received, still enciphered if that was asked for.
    const std::string hex = VRLUtils::bin_to_hex_shared(reinterpret_cast<const unsigned char*>(payload.data()),
                                                        static_cast<int>(payload.size()));
    const auto answer = service.relayCommand(relayId, {{"cmd", "inject"}, {"type", type}, {"from", 777},
                                                       {"to", session}, {"session", session}, {"uid", uid},
                                                       {"payload_hex", hex}, {"encrypt", encrypt}});
    if (!answer.value("ok", false)) return nullptr;
    return next(type);
}

}  // namespace relaytest
