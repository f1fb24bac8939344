/*
 * Runs a private nginx with its RTMP module as a child process, with its files under dir_. The
 * constructor writes the configuration and starts over with a new port when nothing listens in
 * time. After that port_ and the configuration stay as they are, so kill() and restart() keep
 * earlier URLs valid.
 */
#include "tests/support/NginxRtmpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/TestWait.h"

namespace vrltest {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr std::chrono::milliseconds kListenWait{10000};
// How often a free port is tried when another process took the chosen one.
constexpr int kPortAttempts = 5;

// Makes a real TCP connection and drops it at once; a refused one counts as not listening yet,
// which suits the polling in start().
bool listens(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool nginxRtmpAvailable() { return access(kNginx, X_OK) == 0 && access(kRtmpModule, R_OK) == 0; }

NginxRtmpServer::NginxRtmpServer() {
    if (!nginxRtmpAvailable()) return;
    // Both folders must exist before the start, since nginx does not create the folder of its
    // error log.
    runCommand({"mkdir", "-p", recordDir(), dir_.path() + "logs"});
    for (int attempt = 0; attempt < kPortAttempts && !ok(); ++attempt) {
        port_ = freeLoopbackPort();
        std::ofstream conf(dir_.file("nginx.conf"));
        conf << "load_module " << kRtmpModule << ";\n"
             << "daemon off;\n"
             // One process: the pid the test holds is the whole server,
             // and no worker switches to an account that cannot write the
             // test's private directory.
             << "master_process off;\n"
             << "pid " << dir_.file("nginx.pid") << ";\n"
             << "error_log " << dir_.file("logs/error.log") << " info;\n"
             << "events { worker_connections 64; }\n"
             << "rtmp {\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
             << "    application " << kApp << " {\n      live on;\n      record all;\n"
             << "      record_path " << recordDir() << ";\n    }\n  }\n}\n";
        // Closing writes out the buffered text, so nginx reads a complete file.
        conf.close();
        if (!start()) {
            server_.stop();
            // Port 0 makes ok() false, which keeps the loop going or, after the last attempt,
            // reports the failure.
            port_ = 0;
        }
    }
}

NginxRtmpServer::~NginxRtmpServer() {
    if (server_.running()) server_.stop();
}

bool NginxRtmpServer::start() {
    server_ = ChildProcess({kNginx, "-p", dir_.path(), "-c", dir_.file("nginx.conf"), "-e",
                            dir_.file("logs/error.log")});
    return vrl::test::waitUntil([&] { return listens(port_); }, kListenWait);
}

std::string NginxRtmpServer::url(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + kApp + "/" + stream;
}

void NginxRtmpServer::kill() {
    if (!server_.running()) return;
    ::kill(server_.pid(), SIGKILL);
    // Comes after SIGKILL, so the server has no chance to close its connections in order.
    server_.stop();
}

bool NginxRtmpServer::restart() {
    if (server_.running()) return true;
    // The comma expression stops a server that did not come up and yields false; port_ is kept, so
    // restart() can be tried again.
    return start() || (server_.stop(), false);
}

}  // namespace vrltest
