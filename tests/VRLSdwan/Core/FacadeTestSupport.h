/*
 * Supplies a facade with scripted services through ScriptedFactory, which overrides the creation
 * calls of def_service_factory. The factory makes the login and signal managers before the facade
 * asks for them and hands out the same objects on later calls, so a test can script and inspect
 * them through its own pointers. The fakes count or record calls and never call back into the
 * facade. State that other threads may touch is atomic or guarded by a mutex.
 */
#pragma once
// A facade whose login manager and reachability are scripted: a user that is
// already logged in and a network that is up, with the kit's own REST facade,
// relay tester and UI proxy.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Core/sdwan_service_factory.h"
#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "tests/support/FakeReachabilitySource.h"

namespace facadetest {

class FakeLoginManager : public VRLLoginManager {
public:
    FakeLoginManager(int64_t uid, std::string token, bool loggedIn = true) : loggedIn_(loggedIn) {
        account_.uid = uid;
        account_.atoken = std::move(token);
    }
    void init() override { ++inits; }
    // The login and logout calls drop their Completion without running it, so code that waits for
    // one would wait forever. They also leave the login state alone; use setLoggedIn to change it.
    void loginDirect(int64_t, const std::string&, Completion) override {}
    void login(int64_t, int64_t, const std::string&, const std::map<std::string, std::string>&, Completion) override {}
    void robotLogin(int64_t, int64_t, Completion) override {}
    void refreshToken() override { ++refreshes; }
    void logout(Completion) override {}
    void logout(Completion, bool) override {}
    int64_t currentAccount() const override { return account().uid; }
    VRLAccount activeAccount() const override { return account(); }
    int64_t deltaTimeOfLocalAndServer() override { return 0; }
    // Independent of the account: setting a uid does not log in, and logging out does not clear
    // it.
    bool hasLogin() override { return loggedIn_.load(); }
    void setLoggedIn(bool in) { loggedIn_ = in; }
    void addDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& d) override {
        std::lock_guard<std::mutex> lk(mutex_);
        // Held weakly, so the fake does not keep a delegate alive.
        delegates_.push_back(d);
    }
    // Ignored, so delegateCount() is the number of additions so far, counting repeated, removed
    // and expired delegates too.
    void removeDelegate(const std::shared_ptr<VRLLoginManagerDelegate>&) override {}

    // Returns a copy made under the lock, so the caller can read it while another thread changes
    // the account.
    VRLAccount account() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return account_;
    }
    // Both fields change under one lock, so a reader never sees a new uid with an old token. The
    // rid is kept, and no delegate is told.
    void setAccount(int64_t uid, const std::string& token) {
        std::lock_guard<std::mutex> lk(mutex_);
        account_.uid = uid;
        account_.atoken = token;
    }
    void setRid(int64_t rid) {
        std::lock_guard<std::mutex> lk(mutex_);
        account_.rid = rid;
    }
    size_t delegateCount() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return delegates_.size();
    }

    std::atomic<int> inits{0};
    std::atomic<int> refreshes{0};

private:
    mutable std::mutex mutex_;
    VRLAccount account_;
    std::atomic<bool> loggedIn_;
    std::vector<std::weak_ptr<VRLLoginManagerDelegate>> delegates_;
};

// Records what the facade asks of the signalling.
class RecordingSignalManager : public VRLSignalManager {
public:
    bool is_inited() override { return inited.load(); }
    void init(const RelayList& relays, const VRLAccount&, std::shared_ptr<VRLNetworkState>,
              std::unique_ptr<Corbalith::RelayAuthHandler>& handler) override {
        std::lock_guard<std::mutex> lk(mutex);
        sessionRelays = relays;
        // Noted before the reset below, which destroys the handler and leaves the caller's pointer
        // null, as if ownership had been taken.
        handlerTaken = handler != nullptr;
        handler.reset();
        // Set last, so a thread that sees is_inited() return true finds the relays and
        // handlerTaken already recorded.
        inited = true;
    }
    void registerSignalChannel() override { ++registrations; }
    void onLogout() override { ++logouts; }
    void notifyRelayPubChange(const std::string&, const std::string&) override { ++keyChanges; }

    // Public because tests must hold it while they read sessionRelays or handlerTaken; the
    // counters need no lock.
    std::mutex mutex;
    RelayList sessionRelays;
    bool handlerTaken = false;
    std::atomic<bool> inited{false};
    std::atomic<int> registrations{0}, logouts{0}, keyChanges{0};
};

class ScriptedFactory : public def_service_factory {
public:
    // The token follows from the uid: 42 gives "token-42".
    ScriptedFactory(int64_t uid, bool loggedIn = true)
        : login(std::make_shared<FakeLoginManager>(uid, "token-" + std::to_string(uid), loggedIn)) {}
    std::shared_ptr<VRLLoginManager> createVRLLoginManager(const VRLSdwan&) override {
        ++loginCreated;
        return login;
    }
    std::shared_ptr<VRLNetworkState> createVRLNetworkState(const VRLSdwan&) override {
        // Unlike the managers, this is a new object on each call, built on its own source that
        // starts out reachable.
        return std::make_shared<VRLNetworkState>(std::make_shared<vrltest::FakeReachabilitySource>(true));
    }
    std::shared_ptr<VRLSignalManager> createVRLSignalManager(const VRLSdwan&) override { return signal; }
    std::shared_ptr<VRLUdpTester> createVRLUdpTester() override {
        ++testerCreated;
        // Only the call is counted; the tester is the one the base factory makes.
        return def_service_factory::createVRLUdpTester();
    }

    std::shared_ptr<FakeLoginManager> login;
    std::shared_ptr<RecordingSignalManager> signal = std::make_shared<RecordingSignalManager>();
    std::atomic<int> loginCreated{0};
    std::atomic<int> testerCreated{0};
};

}  // namespace facadetest
