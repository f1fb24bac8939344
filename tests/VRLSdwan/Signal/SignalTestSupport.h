/*
 * Sets up one signal user for a test and lets the test watch what happens to it. Constructing a
 * `SignalUser` registers the recording handler and then starts the manager on the given relays;
 * its destructor logs out. Packets are stored under a mutex as they arrive, while the test thread
 * polls with `waitFor`. Token refreshes and key fetches are only counted, so a test can assert on
 * how many were asked for.
 */
#pragma once
// A logged-in user with a signal manager over the test service's relays, and
// a handler that records what reaches it.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/Signal/VRLSignalManagerImpl.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Signal/VRLUdpSignal.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "tests/support/FakeReachabilitySource.h"

namespace signaltest {

class FixedLogin : public Corbalith::RelayAuthLoginPort {
public:
    FixedLogin(int64_t uid, std::string token) {
        account_.uid = uid;
        account_.atoken = std::move(token);
    }
    Corbalith::RelayAuthAccount activeAccount() const override { return account_; }
    // Counts the request and leaves the account as it was, so the same token is returned after a
    // refresh.
    void refreshToken() override { ++refreshes; }

    std::atomic<int> refreshes{0};

private:
    Corbalith::RelayAuthAccount account_;
};

class RecordingHandler : public VRLSignalHandlerProtocol {
public:
    void onReceivedSignalPacket(const VRLSignalPacket& p) override {
        std::lock_guard<std::mutex> lk(mutex);
        packets.push_back(p);
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mutex);
        return packets.size();
    }
    // Hold this when reading `packets` while more may arrive, but not around `count()`, which
    // locks it itself and would deadlock.
    std::mutex mutex;
    std::vector<VRLSignalPacket> packets;
};

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so it runs at least once even with a zero timeout,
    // and once more after the last sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct SignalUser {
    SignalUser(int64_t uid, const VRLSignalManager::RelayList& relays)
        : login(std::make_shared<FixedLogin>(uid, "token-" + std::to_string(uid))),
          network(std::make_shared<VRLNetworkState>(std::make_shared<vrltest::FakeReachabilitySource>(true))),
          manager(std::make_shared<VRLSignalManagerImpl>()) {
        VRLDispatch::sharedInst().init(-1);
        // Must agree with what `login` was built with: uid 7 gives the token "token-7" in both
        // places.
        account.uid = uid;
        account.rid = uid * 10;
        account.atoken = "token-" + std::to_string(uid);
        // Registered before `init` so that the handler is already in place for the first packet.
        manager->registerSignalHandler(handler, VRLSignalCategoryCall);
        auto authHandler = std::make_unique<Corbalith::RelayAuthHandler>(Corbalith::RelayAuthTypeSession, login);
        // The kit fetches a session relay's key from the service here; the tests count the fetches.
        authHandler->setRefreshRelayPubCallback([fetches = keyFetches](const std::string&) { ++*fetches; });
        manager->init(relays, account, network, authHandler);
    }
    ~SignalUser() { manager->onLogout(); }

    std::shared_ptr<VRLUdpSignal> channel() { return manager->channel(); }

    VRLAccount account;
    std::shared_ptr<FixedLogin> login;
    // Shared with the callback, which keeps its own reference, so a late fetch never touches a
    // destroyed counter.
    std::shared_ptr<std::atomic<int>> keyFetches = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<VRLNetworkState> network;
    std::shared_ptr<VRLSignalManagerImpl> manager;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

}  // namespace signaltest
