#pragma once
// What the transport facade needs of the signal manager: set-up with the
// session relays, (re-)registration of the signal channel, logout and relay
// key changes.

#include <memory>
#include <string>
#include <utility>
#include <vector>

class VRLAccount;
class VRLNetworkState;
namespace Corbalith {
class RelayAuthHandler;
}

class VRLSignalManager {
public:
    using RelayList = std::vector<std::pair<std::string, std::string>>;

    virtual ~VRLSignalManager() = default;
    virtual bool is_inited() = 0;
    // Takes the handler over when it sets the channel up; one it leaves stays
    // with the caller.
    virtual void init(const RelayList& sessionRelays, const VRLAccount& account,
                      std::shared_ptr<VRLNetworkState> networkState,
                      std::unique_ptr<Corbalith::RelayAuthHandler>& handler) = 0;
    virtual void registerSignalChannel() = 0;
    virtual void onLogout() = 0;
    virtual void notifyRelayPubChange(const std::string& address, const std::string& key) = 0;
};
