#include "HostileHttpServer.h"

#include <chrono>
#include <vector>

namespace vrltest {
namespace {
// The gzip bomb takes a few seconds to build on a loaded machine.
constexpr auto kStartTimeout = std::chrono::seconds(60);
}  // namespace

HostileHttpServer::HostileHttpServer(const std::string& mode, const std::string& cert, const std::string& key) {
    std::vector<std::string> argv{"python3", std::string(VRL_TEST_SOURCE_DIR) + "/VRLSdwan/Http/hostile_http_server.py",
                                  "--mode", mode};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    child_ = ChildProcess(argv);
    port_ = std::stoi(child_.waitForLine("READY ", kStartTimeout));
}

}  // namespace vrltest
