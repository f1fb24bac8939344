#pragma once
// A scriptable login for the relay authentication handler and a relay key pair.

#include <atomic>
#include <memory>
#include <string>

#include "VRLSdwan/Crypto/RelayAuthAlgoOpenSSLImpl.h"
#include "VRLSdwan/Crypto/RelayAuthLoginPort.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"

namespace relaytest {

class FakeLogin : public Corbalith::RelayAuthLoginPort {
public:
    FakeLogin(int64_t uid, std::string token) {
        account_.uid = uid;
        account_.atoken = std::move(token);
    }
    Corbalith::RelayAuthAccount activeAccount() const override { return account_; }
    void refreshToken() override { ++refreshes; }
    void setToken(const std::string& t) { account_.atoken = t; }

    std::atomic<int> refreshes{0};

private:
    Corbalith::RelayAuthAccount account_;
};

// A relay's published key pair and a path record that names it.
struct RelayKey {
    RelayKey() : key(Corbalith::ECC::generateEccKeyPair()), pubHex(Corbalith::ECC::pubToHex(key->pub, true)) {}
    std::shared_ptr<VRLRelayDetail> record(const std::string& address = "127.0.0.1:7000", uint8_t index = 0) const {
        return std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>(address), index, pubHex, false);
    }
    Corbalith::ECC::EccKey key;
    std::string pubHex;
};

}  // namespace relaytest
