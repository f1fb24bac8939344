#pragma once
// A real RTMP server for the live-push tests: nginx with its RTMP module, run
// from a private configuration on a free loopback port with its own prefix,
// error log and record directory (never the system service). It is started
// with its own -c and -p, and stopped (or killed mid-push and started again
// on the same port) by its pid.

#include <string>

#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace vrltest {

class NginxRtmpServer {
public:
    // Application name of the push and pull URLs.
    static constexpr const char* kApp = "live";

    // Writes the configuration and starts the server; ok() tells whether it
    // listens.
    NginxRtmpServer();
    ~NginxRtmpServer();
    NginxRtmpServer(const NginxRtmpServer&) = delete;
    NginxRtmpServer& operator=(const NginxRtmpServer&) = delete;

    bool ok() const { return server_.running() && port_ > 0; }
    int port() const { return port_; }
    // rtmp://127.0.0.1:<port>/live/<stream>
    std::string url(const std::string& stream) const;
    // Where the server records each published stream as <stream>.flv (the
    // file is complete once the publisher has gone).
    std::string recordDir() const { return dir_.path() + "record/"; }
    std::string recordedFile(const std::string& stream) const { return recordDir() + stream + ".flv"; }

    // Kills the server at once (SIGKILL by pid): connections drop without a
    // goodbye, as when the machine of the server fails.
    void kill();
    // Starts it again on the same port; true once it listens.
    bool restart();

private:
    bool start();

    TestDataDir dir_;
    ChildProcess server_;
    int port_ = 0;
};

// True when nginx and its RTMP module are installed.
bool nginxRtmpAvailable();

}  // namespace vrltest
