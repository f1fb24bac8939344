/*
 * Starts the Python server as a child process, learns its port from the READY line, and drains its
 * output when asked. seen_ is never cleared, so requests() returns the whole run's requests, not
 * just new ones.
 */
#include "tests/VRLSdwan/Http/HttpTestServer.h"

namespace vrltest {
namespace {
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kNextLineWait = std::chrono::milliseconds(20);
}  // namespace

HttpTestServer::HttpTestServer(const HttpServerOptions& o) {
    std::vector<std::string> argv{"python3", std::string(VRL_TEST_SOURCE_DIR) + "/VRLSdwan/Http/http_test_server.py",
                                  "--bind", o.bind, "--port", std::to_string(o.port), "--routes", o.routesJson};
    if (!o.cert.empty()) {
        argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
    }
    child_ = ChildProcess(argv);
    port_ = std::stoi(child_.waitForLine("READY ", kStartTimeout));
}

std::vector<std::string> HttpTestServer::requests(std::chrono::milliseconds wait) {
    std::string line;
    auto w = wait;
    while (child_.readLine(line, w)) {
        if (line.rfind("REQ ", 0) == 0) seen_.push_back(line.substr(4));
        // After the first line a 20 ms silence ends the collection.
        w = kNextLineWait;
    }
    return seen_;
}

}  // namespace vrltest
