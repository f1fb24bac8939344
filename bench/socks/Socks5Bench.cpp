// Throughput of the local SOCKS5 proxy on loopback beside the same transfer
// over a direct connection (the outside reference), in one run:
//   bench_socks --benchmark_counters_tabular=true
// Each iteration fetches kTransferBytes from a sender thread; the proxied
// case also pays the handshake and the CONNECT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "VRLSdwan/Socks/Socks5Svr.h"

namespace {

constexpr size_t kTransferBytes = 64u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr int kProxyBuffer = 64 << 10;

// Binds to port 0, left by the zeroed address, so the kernel picks a free port and runs don't
// collide. The caller owns the returned descriptor.
int listenLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 64) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof(a);
    // Only after bind is the chosen port known; it is read back in network order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("connect");
    return fd;
}

// TCP may deliver a reply in pieces, so this loops until n bytes are in. On false the peer closed
// or recv failed, and the buffer may be partly filled.
bool readExactly(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Reads until the peer closes, so it returns only because the sending side ends the connection
// after its data. A receive error ends it as well, with the bytes counted so far.
size_t drain(int fd) {
    std::vector<uint8_t> buf(kChunk);
    size_t total = 0;
    for (;;) {
        const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
        if (got <= 0) return total;
        total += static_cast<size_t>(got);
    }
}

// Sends kTransferBytes to every connection, then closes it.
class Sender {
public:
    // Relies on the declaration order of the members: port_ gets its 0 before listenLoopback
    // writes the real port into it, and thread_ comes last so run() starts with fd_ and stop_
    // already set.
    Sender() : fd_(listenLoopback(port_)), thread_([this] { run(); }) {}
    // stop_ is set first, then the shutdown wakes a thread blocked in accept. The descriptor is
    // closed only after the join, so its number can't be reused while run() still holds it.
    ~Sender() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    // Serves one connection at a time; a second client waits in the listen backlog.
    void run() {
        std::vector<uint8_t> chunk(kChunk, 0x5a);
        while (!stop_) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            for (size_t sent = 0; sent < kTransferBytes;) {
                // The last piece is trimmed to what remains. MSG_NOSIGNAL turns a client that has
                // gone into an error return instead of a SIGPIPE that would end the benchmark.
                const ssize_t n = send(c, chunk.data(), std::min(kChunk, kTransferBytes - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            // This close is the end of stream that drain() waits for.
            close(c);
        }
    }
    int port_ = 0;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_Direct(benchmark::State& state) {
    Sender sender;
    for (auto _ : state) {
        const int fd = connectLoopback(sender.port());
        benchmark::DoNotOptimize(drain(fd));
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}

// start() gets its own thread because this one acts as the client.
void BM_ThroughProxy(benchmark::State& state) {
    Sender sender;
    Corbalith::Socks5Svr proxy(0, kProxyBuffer, -1);
    std::thread runner([&] { proxy.start(); });
    // SOCKS5 greeting: version 5, one method offered, no authentication.
    const uint8_t hello[] = {5, 1, 0};
    const uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(sender.port() >> 8),
                               static_cast<uint8_t>(sender.port() & 0xFF)};
    for (auto _ : state) {
        const int fd = connectLoopback(proxy.realPort());
        uint8_t reply[10];
        send(fd, hello, sizeof(hello), MSG_NOSIGNAL);
        if (!readExactly(fd, reply, 2)) state.SkipWithError("handshake");
        send(fd, request, sizeof(request), MSG_NOSIGNAL);
        // A reply with an IPv4 address takes ten bytes: four of header, four of address, two of
        // port. Reading exactly that many leaves only transferred data for drain().
        if (!readExactly(fd, reply, 10)) state.SkipWithError("connect");
        benchmark::DoNotOptimize(drain(fd));
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
    // The stop request has to come before the join, which waits for start() to return.
    proxy.tryStop();
    runner.join();
}

}  // namespace

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
