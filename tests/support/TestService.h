#pragma once
// Starts the loopback test service (tests/service/vrl_test_service.py) for
// one test, on free ports of 127.0.0.1, and talks to it over its standard
// input and output. The service ends when this object goes: it exits when
// its input closes, and is killed by pid if it does not.

#include <sys/types.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace vrltest {

class TestService {
public:
    // `certFile`/`keyFile`: the server certificate (issued by the tests' CA)
    // and its key, both PEM.
    TestService(const std::string& certFile, const std::string& keyFile);
    // The same inside the network namespace `netns` (a name of `ip netns`),
    // every role on `host`, an address of that namespace.
    TestService(const std::string& certFile, const std::string& keyFile, const std::string& netns,
                const std::string& host);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // False when the service could not be started; error() says why.
    bool ok() const { return pid_ > 0 && restPort_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // Port of the REST API role (HTTPS).
    int restPort() const { return restPort_; }
    // UDP port of the real-time report receiver role (0 when it did not start).
    int realtimePort() const { return realtimePort_; }

    // Sends one command and returns the answer ({"ok": false, ...} on error).
    nlohmann::json command(const nlohmann::json& cmd);

    // ---- relay role -----------------------------------------------------------
    // Starts `count` relays on loopback (with a published key when `keyed`);
    // each entry holds "id", "port" and "pub" (empty without key).
    nlohmann::json relayAdd(int count, bool keyed);
    // Sends one relay command ("relay" is set to `relay`), returns the answer.
    nlohmann::json relayCommand(int relay, nlohmann::json cmd);
    // What a relay received, after waiting up to `timeoutMs` for `count` records.
    nlohmann::json relayReceived(int relay, size_t count = 0, int timeoutMs = 0);

    // ---- REST API role --------------------------------------------------------
    // Keys: "apps" {appId: secret}, "tokens" {token: uid}, "expired_tokens"
    // [..], "ikeys" {uid: hex}, "verify_word", "ctimestamp_window_ms".
    bool restConfig(const nlohmann::json& settings);
    // Appends one-shot answers for `path`. An action may hold "http_status",
    // "status" (service status), "response", "omit_response", "raw_body",
    // "delay_ms", "hold" (a name the answer waits for, see restRelease), "drop".
    bool restScript(const std::string& path, const nlohmann::json& actions);
    // Lets the answers held under `name` go out.
    bool restRelease(const std::string& name);
    // Sets the answer used for `path` whenever no one-shot answer is queued.
    bool restDefault(const std::string& path, const nlohmann::json& action);
    // The request log, after waiting up to `timeoutMs` for `count` entries.
    nlohmann::json restRequests(size_t count = 0, int timeoutMs = 0);
    bool restClear();

    // ---- real-time report receiver role ---------------------------------------
    // One-shot answers for the next reports: {"status": S}, {"raw": text},
    // {"drop": true}, {"from_other_port": true}.
    bool realtimeScript(const nlohmann::json& actions);
    // Reports received ({"doc", "errors", "size"} each), after waiting up to
    // `timeoutMs` for `count` of them.
    nlohmann::json realtimeReports(size_t count = 0, int timeoutMs = 0);
    bool realtimeClear();

private:
    bool start(const std::string& certFile, const std::string& keyFile, const std::string& netns,
               const std::string& host);
    bool writeLine(const std::string& line);
    bool readLine(std::string& line, int timeoutMs);

    std::mutex mutex_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    std::string error_;
    int restPort_ = 0;
    int realtimePort_ = 0;
};

}  // namespace vrltest
