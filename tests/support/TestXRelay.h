#pragma once
// A display of its own in front of a test's X server, which stops answering
// one connection as a stopped server would: it forwards each connection to
// the server behind it until the connection's request that the rule picks,
// then forwards nothing more either way and keeps the connection open (what
// the client sends is read and dropped). Without a server behind it, every
// connection is left unanswered from its opening on. Local sockets only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrltest {

class TestXRelay {
public:
    // A request as the rule sees it: its connection (1 = the first), its
    // major opcode, and for QueryExtension (98) the extension's name.
    struct Request {
        int connection = 0;
        uint8_t opcode = 0;
        std::string extension;
    };
    // True: the connection stops answering at this request.
    using Rule = std::function<bool(const Request&)>;

    // In front of `target` (":N"); an empty target answers no connection.
    TestXRelay(const std::string& target, Rule rule);
    ~TestXRelay();
    TestXRelay(const TestXRelay&) = delete;
    TestXRelay& operator=(const TestXRelay&) = delete;

    // ":N", empty when no display number could be taken.
    const std::string& display() const { return display_; }
    // Connections left unanswered so far.
    int stalls() const { return stalls_.load(); }
    // Replaces the rule for the requests still to come.
    void setRule(Rule rule);

private:
    struct Connection;
    void run();
    bool stopsAt(const Request& request);

    std::string target_;
    std::string display_;
    std::string path_;
    int listener_ = -1;
    int wake_ = -1;
    std::atomic<int> stalls_{0};
    vrl::Mutex mutex_;
    Rule rule_ VRL_GUARDED_BY(mutex_);
    std::thread thread_;
};

}  // namespace vrltest
