#pragma once
// A display in front of a test's X server that answers the opening of every
// connection and then stops: at a connection's query of the BIG-REQUESTS
// extension, the first request both the kit's answer check and Xlib's own
// connect send, the server itself is stopped (SIGSTOP). The request and all
// after it wait unanswered, as on a server that hung. An open makes the
// check's connection first and Xlib's while the check is held, so the
// relay stops either at the check's query or at the one after it, Xlib's
// own. Stopped rather than cut: Xlib ends the process when a connection it
// is making is lost, so a test resumes the server and lets every waiting
// connection end before the relay goes.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "tests/support/TestProcess.h"
#include "tests/support/TestXRelay.h"

namespace vrltest {

class TestXStoppingRelay {
public:
    // Which query stops the server.
    enum class StopAt {
        // The first: an answer check's.
        kTheAnswerCheck,
        // The second: Xlib's own, past the check of the same open.
        kXlibsOwnConnection,
    };

    // In front of the server on `display` (":N") whose process is `server`.
    TestXStoppingRelay(const std::string& display, pid_t server, StopAt at);
    // Resumes the server, then the relay goes.
    ~TestXStoppingRelay();
    TestXStoppingRelay(const TestXStoppingRelay&) = delete;
    TestXStoppingRelay& operator=(const TestXStoppingRelay&) = delete;

    // ":N", empty when no display number could be taken.
    const std::string& display() const { return relay_->display(); }
    // True while the server is stopped.
    bool stopped();
    // Lets the server answer again; it is not stopped a second time.
    void resume();

private:
    struct Stop {
        std::mutex mutex;
        std::unique_ptr<StalledProcess> stalled;
        int queries = 0;
        bool made = false;
    };
    const std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
    std::unique_ptr<TestXRelay> relay_;
};

}  // namespace vrltest
