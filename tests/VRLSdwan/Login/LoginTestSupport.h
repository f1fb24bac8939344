#pragma once
// Test doubles for the login layer: a scripted stand-in for the account
// requests, an observer that records what it hears and on which queue, and
// the service's side of the per-account key.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Login/VRLLoginManagerDelegate.h"
#include "VRLSdwan/Login/VRLLoginRequests.h"
#include "tests/support/TestWait.h"

namespace logintest {

using Json = nlohmann::json;

// The service's encryption of a 32-byte key: two AES-256-ECB blocks under
// SHA-256(passphrase), as lower-case hex.
std::string encryptIkey(const std::vector<uint8_t>& key, const std::string& passphrase);
std::vector<uint8_t> sampleKey();

// A request the login layer sent, with the reply it waits for.
struct SentRequest {
    std::string kind;  // loginDirect, loginWithUid, robotLogin, refreshToken, logout
    std::string rid;
    uint64_t ctimestamp = 0;
    std::string accountId;
    int64_t uid = 0;
    std::string secret;
    VRLAccount account;
    VRLLoginRequests::Reply reply;
};

class FakeLoginRequests : public VRLLoginRequests {
public:
    void loginDirect(const std::string& rid, uint64_t ctimestamp, const std::string& accountId, Reply reply) override;
    void loginWithUid(int64_t uid, const std::string& rid, const std::string& secret, uint64_t ctimestamp,
                      Reply reply) override;
    void robotLogin(const std::string& accountId, const std::string& rid, uint64_t ctimestamp, Reply reply) override;
    void refreshToken(const VRLAccount& account, Reply reply) override;
    void logout(const VRLAccount& account, Reply reply) override;

    size_t count() const;
    SentRequest request(size_t i) const;
    // Waits until at least n requests were sent.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;
    // Answers request i on a new thread (as an HTTP worker would) and joins it.
    void answer(size_t i, int status, const Json& response, int error = 0);
    // Forgets request i's reply without answering, as a pool that shuts down.
    void drop(size_t i);
    // Drops every unanswered reply (ends the manager's self-reference).
    void dropAll();

    // The answer a login with this request's passphrase would get.
    static Json loginAnswer(const SentRequest& req, int64_t uid, const std::string& token, int64_t expireSec,
                            int64_t stimestamp = 0);

private:
    void add(SentRequest r);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<SentRequest> sent_;
};

// Polls until a condition holds: the answer handler goes on after it posts
// the completion (it arms the refresh timer last).
using vrl::test::waitUntil;

// One observer event.
struct Event {
    std::string kind;  // kick, login, failed, logout
    int value = 0;     // step or failure code
    VRLKickInfo kick;
    bool onMainQ = false;
};

class RecordingDelegate : public VRLLoginManagerDelegate {
public:
    void onKick(const VRLKickInfo& info) override;
    void onLogin(VRLLoginStep step) override;
    void onLoginFailed(int code) override;
    void onLogout() override;

    std::vector<Event> events() const;
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;
    // "login:1 login:2 failed:403 ..." for compact checks.
    std::string summary() const;

private:
    void add(Event e);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

// Collects completion codes and whether each ran on SharedQ.
class CompletionProbe {
public:
    std::function<void(int)> completion();
    bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;
    int code() const;
    bool onSharedQ() const;
    int calls() const;

private:
    // Shared with the completions handed out, which may run after the probe.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int calls = 0;
        int code = 0;
        bool onSharedQ = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace logintest
