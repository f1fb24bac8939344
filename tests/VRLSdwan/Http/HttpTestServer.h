#pragma once
// A loopback HTTP(S) server for the HTTP layer's tests: http_test_server.py
// run as a child process, with its routes given as JSON. It reports every
// request it receives as a "REQ ..." line, which requests() collects.

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TestProcess.h"

namespace vrltest {

struct HttpServerOptions {
    std::string bind = "127.0.0.1";
    int port = 0;             // 0: any free port
    std::string cert;         // empty: plain HTTP
    std::string key;
    std::string routesJson = "{}";
};

class HttpTestServer {
public:
    explicit HttpTestServer(const HttpServerOptions& options);

    int port() const { return port_; }
    // The "REQ" lines received so far (waits up to `wait` for the first).
    std::vector<std::string> requests(std::chrono::milliseconds wait = std::chrono::milliseconds(200));
    void stop() { child_.stop(); }

private:
    ChildProcess child_;
    int port_ = 0;
    std::vector<std::string> seen_;
};

}  // namespace vrltest
