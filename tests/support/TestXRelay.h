#pragma once
// A display of its own in front of a test's X server, which stops answering
// one connection as a stopped server would: it forwards each connection to
// the server behind it until the connection's request that the rule picks,
// then forwards nothing more either way and keeps the connection open (what
// the client sends is read and dropped). Without a server behind it, every
// connection is left unanswered from its opening on, or given a few bytes
// first. It may also take its connections slowly, as a busy or stopped
// server does: a short queue of connections not yet taken, one taken every
// so often or none at all; and answer slowly, as a server across a slow
// link does: everything the server sends reaches the client a while later,
// or at a fixed rate.
// Local sockets only.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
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

    // How the relay takes its connections.
    struct Pace {
        // The length of its queue of connections not yet taken (listen()'s
        // backlog).
        int queue = SOMAXCONN;
        // How long it waits after taking one connection before it takes the
        // next; zero: none.
        std::chrono::milliseconds takeEvery{0};
        // False: it takes none, and the queue fills.
        bool takes = true;
        // How long what the server (or the relay, without one) sends takes
        // to reach the client.
        std::chrono::milliseconds answersAfter{0};
        // The rate at which what the server (or the relay, without one)
        // sends reaches the client, as across a slow link: a little at a
        // time, every tenth of a second or at each byte where it is slower
        // than that; zero: as fast as it comes.
        size_t bytesPerSecond = 0;
    };

    // In front of `target` (":N"); an empty target answers no connection.
    TestXRelay(const std::string& target, Rule rule);
    TestXRelay(const std::string& target, Rule rule, Pace pace);
    ~TestXRelay();
    TestXRelay(const TestXRelay&) = delete;
    TestXRelay& operator=(const TestXRelay&) = delete;

    // ":N", empty when no display number could be taken.
    const std::string& display() const { return display_; }
    // The path of its socket.
    const std::string& path() const { return path_; }
    // Connections left unanswered so far.
    int stalls() const { return stalls_.load(); }
    // Replaces the rule for the requests still to come.
    void setRule(Rule rule);
    // Without a server behind it: what it sends on each connection it takes
    // from now on before it stops answering (none: nothing).
    void setStalledAnswer(std::string bytes);

private:
    struct Connection;
    void run();
    bool stopsAt(const Request& request);
    // Whether what reaches the client waits for the pace.
    bool paced() const;
    // Queues `size` bytes for the client at the pace; `own`: the relay's
    // answer, sent though the connection is stalled.
    void deliverLater(Connection& c, const char* data, size_t size, bool own);

    std::string target_;
    Pace pace_;
    std::string display_;
    std::string path_;
    int listener_ = -1;
    int wake_ = -1;
    std::atomic<int> stalls_{0};
    vrl::Mutex mutex_;
    Rule rule_ VRL_GUARDED_BY(mutex_);
    std::string stalledAnswer_ VRL_GUARDED_BY(mutex_);
    std::thread thread_;
};

}  // namespace vrltest
