// Media forwarded by a member acting as peer relay for three others on
// loopback, and the CPU its socket thread spends, beside the same traffic
// through the test service's relay (a Python process) and the CPU that
// process spends. Prints a table; asserts nothing.
//
//   bench_peer_relay [messages]   (default 20000 audio messages of 200 bytes)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/VRLSdwan/Relay/PeerLayerTestSupport.h"
#include "tests/VRLSdwan/Relay/RelayServiceHarness.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using relaytest::entry;
using relaytest::PeerMember;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPayload = 200;
constexpr auto kDrainWait = std::chrono::milliseconds(500);
// Messages in flight at most: the sender waits for the receivers rather than
// overrun the loopback socket buffers, so the figure is the forwarding rate.
constexpr size_t kWindow = 256;
// The peer relay's run thread (member 1001: ids are named modulo 1000).
constexpr const char* kRelayThread = "CorbixUdp_s1_";

// utime + stime in seconds of one /proc stat file.
double cpuSecondsOf(const std::string& statPath) {
    std::ifstream f(statPath);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads whose name contains `part`.
double threadCpu(const std::string& part) {
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.find(part) != std::string::npos) total += cpuSecondsOf(base + "/stat");
    }
    if (d) closedir(d);
    return total;
}

struct Result {
    double seconds = 0;
    size_t forwarded = 0;
    double cpu = 0;
};

// Sends `messages` audio messages with `send`, keeping at most kWindow of
// them unanswered by `received` (which counts what both receivers got). The
// time runs to the last arrival, so a few datagrams lost on loopback do not
// add the drain time-out to the figure.
template <class Send, class Received>
Result pump(int messages, Send send, Received received) {
    Result r;
    const auto t0 = Clock::now();
    auto last = t0;
    size_t seen = 0;
    // Spins (yielding) until enough arrived or nothing arrived for the drain wait.
    auto waitFor = [&](size_t want) {
        while (true) {
            const size_t n = received();
            if (n != seen) {
                seen = n;
                last = Clock::now();
            }
            if (n >= want) return true;
            if (Clock::now() - last > kDrainWait) return false;
            std::this_thread::yield();
        }
    };
    for (int i = 0; i < messages; ++i) {
        if (i >= static_cast<int>(kWindow) && !waitFor(2 * static_cast<size_t>(i + 1 - kWindow))) break;
        send();
    }
    waitFor(2 * static_cast<size_t>(messages));
    r.seconds = std::chrono::duration<double>(last - t0).count();
    r.forwarded = received();
    return r;
}

Result viaPeerRelay(int messages) {
    PeerMember a(1001), b(1002), c(1003), d(1004);
    std::vector<PeerMember*> all = {&a, &b, &c, &d};
    for (auto* m : all) {
        const bool strong = m == &a;
        m->layer->coreCount = [strong] { return strong ? 4 : 2; };
        m->layer->reachabilityStatus = [] { return 100; };
    }
    for (auto* m : all) {
        m->info->appendDetail(std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>("127.0.0.1:9"), 0,
                                                               "k", false));
        for (int k = 0; k < VRLUdpSocketP2PRelayImpl::kMaxPeerSlots; ++k)
            m->info->appendDetail(std::make_shared<VRLRelayDetail>(
                std::make_shared<const std::string>("p2p:" + std::to_string(k)), static_cast<uint8_t>(1 + k), "", true));
    }
    for (auto* m : all) {
        json t = json::array();
        for (auto* o : all) t.push_back(entry(o->uid, 1, o->address(), o == m));
        m->turnInfo(t);
    }
    for (auto* m : all)
        m->layer->setActiveParticipants(
            std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
                VRLUdpSocketP2PRelayImpl::ParticipantMap{{1001, 0}, {1002, 1}, {1003, 2}, {1004, 3}}),
            m->info);
    relaytest::waitUntil([&] {
        for (auto* m : all)
            for (auto* o : all)
                if (m != o && !m->layer->canp2p(o->uid)) return false;
        return true;
    });
    a.layer->checkTurnParticipants(a.socket);  // the periodic check repeats the announcement
    relaytest::waitUntil([&] { return b.layer->participant(1001) && b.layer->participant(1001)->p2pRelayEnabled(); });
    const auto slotPtr = b.info->detail(1);
    for (auto* m : {&c, &d}) m->delegate->keep = false;
    const size_t base = c.delegate->count() + d.delegate->count();
    const std::string payload(kPayload, 'p');
    const double cpu0 = threadCpu(kRelayThread);
    Result r = pump(
        messages,
        [&] {
            VRLUdpMessage m(VRLUdpMessageTypeAudio, 1002, 0, 0, shared_const_buffer(payload), shared_const_buffer());
            b.layer->send(slotPtr, m, b.socket);
        },
        [&] { return c.delegate->count() + d.delegate->count() - base; });
    r.cpu = threadCpu(kRelayThread) - cpu0;
    return r;
}

Result viaTestRelay(int messages) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    Result r;
    if (!service.ok()) return r;
    const auto relays = service.relayAdd(1, false);
    if (relays.empty()) return r;
    constexpr int64_t kSession = 7001;
    relaytest::RelayServiceHarness b(service, relays[0], 1002, kSession);
    relaytest::RelayServiceHarness c(service, relays[0], 1003, kSession);
    relaytest::RelayServiceHarness d(service, relays[0], 1004, kSession);
    for (auto* h : {&b, &c, &d}) h->registerOnce(false);
    const std::string stat = "/proc/" + std::to_string(service.pid()) + "/stat";
    for (auto* h : {&c, &d}) h->delegate->keep = false;
    const size_t base = c.delegate->count() + d.delegate->count();
    const std::string payload(kPayload, 'p');
    const double cpu0 = cpuSecondsOf(stat);
    r = pump(
        messages,
        [&] {
            VRLUdpMessage m(VRLUdpMessageTypeAudio, 1002, kSession, 0, shared_const_buffer(payload),
                            shared_const_buffer());
            m.tid = b.record->index;
            b.record->channel->writeAndFlush(m);
        },
        [&] { return c.delegate->count() + d.delegate->count() - base; });
    r.cpu = cpuSecondsOf(stat) - cpu0;
    return r;
}

void print(const char* what, int messages, const Result& r) {
    std::printf("%-34s %8d %10zu %9.3f %12.0f %8.3f %10.1f\n", what, messages, r.forwarded, r.seconds,
                r.seconds > 0 ? static_cast<double>(r.forwarded) / r.seconds : 0.0, r.cpu,
                r.cpu > 0 ? static_cast<double>(r.forwarded) / r.cpu / 1000.0 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
    setStdoutLevel(5);  // errors only on the console: the table is the output
    std::printf("%-34s %8s %10s %9s %12s %8s %10s\n", "path (1 sender, 2 receivers)", "sent", "forwarded", "seconds",
                "forwarded/s", "cpu s", "kmsg/cpu-s");
    print("member acting as peer relay", messages, viaPeerRelay(messages));
    print("test service relay (python)", messages, viaTestRelay(messages));
    return 0;
}
