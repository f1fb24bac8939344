#pragma once
// The signalling layer between call control and the UDP signal channel: set
// up with the session relays and the account, registration and its 58 s
// keep-connect cycle, sends repeated under uplink loss, handlers by category.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VRLSdwan/Signal/VRLSignalCategory.h"

class VRLAccount;
class VRLNetworkState;
class VRLSignalPacket;
namespace Corbalith {
class RelayAuthHandler;
}

class VRLSignalManager {
public:
    using RelayList = std::vector<std::pair<std::string, std::string>>;

    virtual bool is_inited() = 0;
    // Takes the handler over.
    virtual void init(const RelayList& sessionRelays, const VRLAccount& account,
                      std::shared_ptr<VRLNetworkState> networkState,
                      std::unique_ptr<Corbalith::RelayAuthHandler>& handler) = 0;
    virtual bool registerSignalHandler(std::shared_ptr<VRLSignalHandlerProtocol> handler, VRLSignalCategory category) {
        (void)handler;
        (void)category;
        return false;
    }
    virtual void registerUdpSignalChannel() {}
    virtual void startRegisterUdpSignalChannelTimer() {}
    virtual void cancelRegisterUdpSignalChannelTimer() {}
    virtual void startRegisterUdpSignalChannel() {}
    virtual void sendSignal(VRLSignalPacket& packet) { (void)packet; }
    virtual void sendCustomSignal(VRLSignalPacket& packet, long long toUid) {
        (void)packet;
        (void)toUid;
    }
    virtual void registerSignalChannel() = 0;
    // No push-notification service on this platform.
    virtual void thirdpartyPushRegistry() {}
    virtual void resetUdpSignalChannelIfBackground() {}
    virtual void printSignalChannelStatistics() {}
    virtual void onLogout() = 0;
    virtual void setLossUp(int percent) { (void)percent; }
    virtual bool unregisterSignalHandler(std::shared_ptr<VRLSignalHandlerProtocol> handler,
                                         VRLSignalCategory category) {
        (void)handler;
        (void)category;
        return false;
    }
    virtual bool isConnected() { return false; }
    virtual void notifyRelayPubChange(const std::string& address, const std::string& key) = 0;
    virtual ~VRLSignalManager() = default;

    void pushRegistry() { thirdpartyPushRegistry(); }
    void apnsRegistry() { thirdpartyPushRegistry(); }
    void checkIf3rdPartyPushRegistry() {}
    void upload3rdPartyPushToken() {}
};
