// Requests per second and per-request latency of the kit's HTTPS client
// against a local HTTPS server, beside curl on the same server in the same
// run. Every request opens a new TCP and TLS connection (the kit keeps none
// alive), so curl runs with "Connection: close" and without TLS session
// reuse, and the difference of the medians is what the client adds.
//
//   bench_http [requests]        (default 200)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Http/corbalith/VRLHttpThreadPool.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDefaultRequests = 200;
constexpr int kWarmup = 5;
constexpr int kPoolCores = 5;
constexpr int kConnectMs = 5000;
constexpr int kIoMs = 5000;
constexpr const char* kBody = "{\"responseHeader\":{\"status\":200},\"response\":{}}";

struct Stats {
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

Stats summarise(std::vector<double> ms, double totalSeconds) {
    Stats s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    s.p50Ms = ms[ms.size() / 2];
    s.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    s.perSecond = static_cast<double>(ms.size()) / totalSeconds;
    return s;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Stats benchClient(int port, int n) {
    auto client = VRLHttpClient::getIns_();
    for (int i = 0; i < kWarmup; ++i) client->get("127.0.0.1", port, "/", {}, kConnectMs, kIoMs);
    std::vector<double> ms;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto t = Clock::now();
        client->get("127.0.0.1", port, "/", {}, kConnectMs, kIoMs);
        ms.push_back(secondsSince(t) * 1000);
    }
    return summarise(ms, secondsSince(start));
}

Stats benchPool(int port, int n) {
    auto pool = VRLHttpThreadPool::initWithCores(kPoolCores);
    std::atomic<int> done{0};
    std::vector<double> ms(static_cast<size_t>(n));
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        pool->execute([&, i] {
            const auto t = Clock::now();
            try {
                VRLHttpClient::getIns_()->get("127.0.0.1", port, "/", {}, kConnectMs, kIoMs);
            } catch (...) {
            }
            ms[static_cast<size_t>(i)] = secondsSince(t) * 1000;
            ++done;
        });
    }
    while (done.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return summarise(ms, secondsSince(start));
}

// One curl process fetching the URL n times, each on a fresh connection
// with a full handshake; its own per-transfer times.
Stats benchCurl(const std::string& ca, int port, int n) {
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    std::vector<std::string> argv{"curl", "-s", "--cacert", ca, "--no-sessionid", "-H", "Connection: close",
                                  "-w", "%{time_total}\\n"};
    for (int i = 0; i < n + kWarmup; ++i) argv.insert(argv.end(), {"-o", "/dev/null", url});
    std::string out;
    const auto start = Clock::now();
    if (vrltest::runCommand(argv, &out) != 0) return {};
    const double total = secondsSince(start);
    std::vector<double> ms;
    std::istringstream in(out);
    double seconds = 0;
    int i = 0;
    while (in >> seconds) {
        if (i++ >= kWarmup) ms.push_back(seconds * 1000);
    }
    // The process's own start is shared by all transfers.
    return summarise(ms, total * n / (n + kWarmup));
}

void print(const char* what, const Stats& s) {
    printf("%-34s %10.1f %10.3f %10.3f\n", what, s.perSecond, s.p50Ms, s.p99Ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultRequests;
    vrltest::TestDataDir dir;
    vrltest::TestCertificates certs(dir.path());
    vrltest::trustTestCa(certs);

    httplib::SSLServer server(certs.serverCert().c_str(), certs.serverKey().c_str());
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kBody, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        fprintf(stderr, "cannot bind the local server\n");
        return 1;
    }
    std::thread serverThread([&] { server.listen_after_bind(); });

    printf("%d HTTPS GETs to 127.0.0.1:%d, new connection each (TLS 1.3, P-256 certificate)\n\n", n, port);
    printf("%-34s %10s %10s %10s\n", "", "req/s", "p50 ms", "p99 ms");
    const Stats kit = benchClient(port, n);
    print("kit client, one thread", kit);
    const Stats curl = benchCurl(certs.caCert(), port, n);
    print("curl, one process, no reuse", curl);
    print("kit client, worker pool (5)", benchPool(port, n));
    printf("\nadded latency of the kit client (p50): %.3f ms\n", kit.p50Ms - curl.p50Ms);

    server.stop();
    serverThread.join();
    return 0;
}
