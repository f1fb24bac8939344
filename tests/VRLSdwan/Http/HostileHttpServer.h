#pragma once
// hostile_http_server.py as a child process: one misbehaviour per run, on
// plain HTTP over loopback.

#include <string>

#include "support/TestProcess.h"

namespace vrltest {

class HostileHttpServer {
public:
    // With `cert` and `key` the server speaks TLS.
    explicit HostileHttpServer(const std::string& mode, const std::string& cert = "", const std::string& key = "");
    int port() const { return port_; }

private:
    ChildProcess child_;
    int port_ = 0;
};

}  // namespace vrltest
