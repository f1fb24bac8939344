#pragma once
// A member towards one relay of the test service: a virtual UDP socket, a
// path record and an authentication handler. It sends the registration body
// the handler fills and feeds the relay's answer back to the handler, as the
// relay socket's registration cycle and reply dispatch will.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "VRLSdwan/Utils/VRLMutex.h"
#include <nlohmann/json.hpp>

#include "tests/VRLSdwan/Relay/SocketTestSupport.h"
#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "tests/support/TestService.h"
#include "tests/VRLSdwan/Crypto/RelayAuthTestSupport.h"

namespace relaytest {

class RelayServiceHarness {
public:
    // Reply dispatch result when no answer came.
    static constexpr int kNoReply = -100;

    RelayServiceHarness(vrltest::TestService& service, const nlohmann::json& relay, int64_t uid, int64_t session);
    ~RelayServiceHarness();

    // The registration body of the registration cycle; false when the handler
    // produced nothing (then nothing is sent).
    bool sendRegistration(bool msgenc = true, const std::function<void(nlohmann::json&)>& tamper = {});
    // Waits for the next datagram of `type` from the relay.
    std::shared_ptr<VRLUdpMessage> next(int type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The reply dispatch: "ret" through handleResultCode, then "ckeyId".
    int applyReply(const std::shared_ptr<VRLUdpMessage>& reply);
    // sendRegistration, then apply every answer that arrives (`answers` of them).
    int registerOnce(bool msgenc = true, const std::function<void(nlohmann::json&)>& tamper = {}, int answers = 1);
    // Asks the relay to send a payload of `type` to this member, enciphered when `encrypt`.
    std::shared_ptr<VRLUdpMessage> injectAndReceive(int type, const std::string& payload, bool encrypt);

    vrltest::TestService& service;
    const int relayId;
    const int64_t uid;
    const int64_t session;
    std::shared_ptr<FakeLogin> login;
    Corbalith::RelayAuthHandler handler;
    std::shared_ptr<ClientVirtualUdpSocket> socket;
    std::shared_ptr<RecordingDelegate> delegate;
    std::shared_ptr<VRLRelayDetail> record;
    vrl::RecursiveMutex mutex;
    nlohmann::json lastBody;

private:
    size_t consumed_ = 0;
};

}  // namespace relaytest
