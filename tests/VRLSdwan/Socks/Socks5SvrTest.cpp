#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Socks/OXHttpResolver.h"
#include "VRLSdwan/Socks/Socks5DestinationRule.h"
#include "VRLSdwan/Socks/Socks5Svr.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBufferSize = 16384;
constexpr int kReadTimeoutMs = 10000;

// A test web server on 127.0.0.1 serving one page.
class WebServer {
public:
    explicit WebServer(const std::string& page) {
        vrltest::writeFile(dir_.file("page.txt"), page);
        port_ = vrltest::freeLoopbackPort();
        child_ = vrltest::ChildProcess({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                        dir_.path(), std::to_string(port_)});
        child_.waitForLine("Serving HTTP", 20s);
    }
    int port() const { return port_; }

private:
    vrltest::TestDataDir dir_;
    int port_ = 0;
    vrltest::ChildProcess child_;
};

// The proxy running on its own thread for the test's duration.
class RunningProxy {
public:
    explicit RunningProxy(int verbose = 0, bool allInterfaces = false)
        : svr(0, kBufferSize, verbose, allInterfaces), thread_([this] { svr.start(); }) {}
    ~RunningProxy() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        svr.tryStop();
        thread_.join();
    }
    Corbalith::Socks5Svr svr;

private:
    std::thread thread_;
};

// A blocking client socket with a receive time-out.
class RawClient {
public:
    // `to` is the proxy's address in network order (a local one, so the
    // connection comes from it too unless `from` names another).
    explicit RawClient(int port, in_addr_t to = htonl(INADDR_LOOPBACK), in_addr_t from = 0)
        : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{kReadTimeoutMs / 1000, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (from != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = from;
            (void)!bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = to;
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::vector<uint8_t>& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until `n` bytes came or the peer closed; what came.
    std::vector<uint8_t> recv(size_t n) {
        std::vector<uint8_t> out;
        uint8_t buf[512];
        while (out.size() < n) {
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // True when the proxy closed the connection (end of stream or reset).
    bool closedByPeer() {
        uint8_t b;
        const ssize_t got = ::recv(fd_, &b, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
    bool connected_ = false;
};

std::vector<uint8_t> connectIPv4(int port, uint8_t a = 127, uint8_t b = 0, uint8_t c = 0, uint8_t d = 1) {
    return {5, 1, 0, 1, a, b, c, d, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
}

std::vector<uint8_t> connectDomain(const std::string& name, int port) {
    std::vector<uint8_t> r = {5, 1, 0, 3, static_cast<uint8_t>(name.size())};
    // Byte by byte: GCC 12 warns (array-bounds) on a range insert here.
    for (char ch : name) r.push_back(static_cast<uint8_t>(ch));
    r.push_back(static_cast<uint8_t>(port >> 8));
    r.push_back(static_cast<uint8_t>(port & 0xFF));
    return r;
}

struct FixedResolver final : Corbalith::DnsResolver {
    explicit FixedResolver(std::string a) : answer(std::move(a)) {}
    std::string resolve(const char*, int64_t) override { return answer; }
    std::string answer;
};

struct CountingResolver final : Corbalith::DnsResolver {
    std::string resolve(const char*, int64_t) override {
        ++calls;
        return "";
    }
    std::atomic<int> calls{0};
};

// Answers "127.0.0.1" once released; tells when it was asked.
struct HeldResolver final : Corbalith::DnsResolver {
    std::string resolve(const char*, int64_t) override {
        std::unique_lock<std::mutex> lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return "127.0.0.1";
    }
    bool waitAsked() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kReadTimeoutMs), [this] { return asked; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
};

// Releases the resolver when the test ends, before the proxy is stopped.
struct ReleaseAtEnd {
    HeldResolver& resolver;
    ~ReleaseAtEnd() { resolver.release(); }
};

// Answers "127.0.0.1" and records every name it was asked, in order, with
// the time it was given. The names that start with the held prefix (every
// name, by default) are held until opened: a resolver waiting for its
// network's time-outs, past the time it was given unless it keeps to it
// (then it gives up, without an answer, once the kit's clock has passed it).
struct GatedResolver final : Corbalith::DnsResolver {
    enum class Deadline { kIgnored, kKept };
    explicit GatedResolver(std::string held = "", Deadline d = Deadline::kIgnored)
        : heldPrefix(std::move(held)), deadline(d) {}
    std::string resolve(const char* host, int64_t timeoutMs) override {
        const int64_t askedMs = vrl::KitClock::steadyMs();
        std::unique_lock<std::mutex> lock(mutex);
        asked.emplace_back(host);
        timeouts.push_back(timeoutMs);
        const bool held = asked.back().rfind(heldPrefix, 0) == 0;
        if (held) ++heldCount;
        changed.notify_all();
        if (!held) return "127.0.0.1";
        if (deadline == Deadline::kIgnored) {
            changed.wait(lock, [this] { return opened; });
            return "127.0.0.1";
        }
        // The test's clock moves without a notification: looked at often.
        const auto passed = [&] { return vrl::KitClock::steadyMs() - askedMs >= timeoutMs; };
        while (!opened && !passed()) changed.wait_for(lock, 1ms);
        return opened ? "127.0.0.1" : "";
    }
    bool waitAsked(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kReadTimeoutMs), [&] { return asked.size() >= n; });
    }
    bool waitHeldAsked(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kReadTimeoutMs), [&] { return heldCount >= n; });
    }
    bool wasAsked(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(asked.begin(), asked.end(), name) != asked.end();
    }
    size_t askedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked.size();
    }
    size_t heldAsked() {
        std::lock_guard<std::mutex> lock(mutex);
        return heldCount;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
    std::vector<int64_t> timeoutsGiven() {
        std::lock_guard<std::mutex> lock(mutex);
        return timeouts;
    }
    const std::string heldPrefix;
    const Deadline deadline;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> asked;
    std::vector<int64_t> timeouts;
    size_t heldCount = 0;
    bool opened = false;
};

// Opens the resolver when the test ends, before the proxy is stopped.
struct OpenAtEnd {
    GatedResolver& resolver;
    ~OpenAtEnd() { resolver.open(); }
};

// 127.0.0.n in network order: clients of several addresses on one machine.
in_addr_t loopbackAddress(uint8_t n) { return htonl((INADDR_LOOPBACK & 0xFFFFFF00u) | n); }

// A TCP listener that never accepts: connections complete in its backlog.
class Listener {
public:
    explicit Listener(in_addr_t at = htonl(INADDR_LOOPBACK)) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = at;
        socklen_t len = sizeof(addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, kBacklog) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }

private:
    static constexpr int kBacklog = 16;
    int fd_;
    int port_ = 0;
};

// An IPv4 address of this machine other than loopback (network order), or 0.
in_addr_t nonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    in_addr_t found = 0;
    for (ifaddrs* i = list; i != nullptr && found == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(a) >> 24) != 127) found = a;
    }
    freeifaddrs(list);
    return found;
}

// A client on 127.0.0.`client` that has greeted the proxy on `port`.
std::unique_ptr<RawClient> greetedClient(int port, uint8_t client) {
    auto c = std::make_unique<RawClient>(port, htonl(INADDR_LOOPBACK), loopbackAddress(client));
    c->send({5, 1, 0});
    EXPECT_EQ(c->recv(2), (std::vector<uint8_t>{5, 0}));
    return c;
}

// ... that has asked for `name` on `destination`.
std::unique_ptr<RawClient> nameAsked(int port, uint8_t client, const std::string& name, int destination) {
    auto c = greetedClient(port, client);
    c->send(connectDomain(name, destination));
    return c;
}

// True when the proxy answers the client's request with success.
bool connects(RawClient& c) {
    const std::vector<uint8_t> reply = c.recv(10);
    return reply.size() == 10u && reply[1] == 0;
}

size_t waitForSessions(Corbalith::Socks5Svr& svr, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (svr.sessionCountForTesting() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return svr.sessionCountForTesting();
}

}  // namespace

// A resolver that waits (an unanswered network lookup) holds only the
// session that asked it: other clients are served meanwhile.
TEST(Socks5Svr, AWaitingResolverHoldsOnlyItsOwnSession) {
    WebServer web("served");
    HeldResolver held;
    RunningProxy proxy;
    ReleaseAtEnd releaseAtEnd{held};
    proxy.svr.setCustomDnsResolver(&held);
    const int port = proxy.svr.realPort();
    RawClient waiting(port);
    waiting.send({5, 1, 0});
    ASSERT_EQ(waiting.recv(2), (std::vector<uint8_t>{5, 0}));
    waiting.send(connectDomain("slow.example.test", web.port()));
    ASSERT_TRUE(held.waitAsked());

    RawClient other(port);
    other.send({5, 1, 0});
    ASSERT_EQ(other.recv(2), (std::vector<uint8_t>{5, 0}));
    other.send(connectIPv4(web.port()));
    const std::vector<uint8_t> reply = other.recv(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 0);

    held.release();
    const std::vector<uint8_t> late = waiting.recv(10);
    ASSERT_EQ(late.size(), 10u);
    EXPECT_EQ(late[1], 0);
    proxy.svr.setCustomDnsResolver(nullptr);
}

// Names are looked up a few at a time off the proxy's thread: slow lookups
// do not hold the next ones back up to the bound, and a session that ended
// while its name waited in line is not looked up at all.
TEST(Socks5Svr, NamesAreLookedUpConcurrentlyAndEndedSessionsAreNotLookedUp) {
    constexpr size_t kInFlight = Corbalith::Socks5Svr::kMaxLookupsInFlight;
    constexpr size_t kPerClient = Corbalith::Socks5Svr::kMaxLookupsPerClient;
    vrl::ScopedManualClock clock;
    GatedResolver gated;
    RunningProxy proxy;
    OpenAtEnd openAtEnd{gated};
    proxy.svr.setCustomDnsResolver(&gated);
    const int port = proxy.svr.realPort();
    Listener destination;
    ASSERT_NE(destination.port(), 0);
    // Each client address may have only a few names in flight: the bound is
    // reached from several.
    auto ask = [&](const std::string& name, uint8_t client) {
        auto c = std::make_unique<RawClient>(port, htonl(INADDR_LOOPBACK), loopbackAddress(client));
        c->send({5, 1, 0});
        EXPECT_EQ(c->recv(2), (std::vector<uint8_t>{5, 0}));
        c->send(connectDomain(name, destination.port()));
        return c;
    };
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (size_t i = 0; i < kInFlight; ++i)
        waiting.push_back(ask("slow" + std::to_string(i) + ".example.test", static_cast<uint8_t>(1 + i / kPerClient)));
    ASSERT_TRUE(gated.waitAsked(kInFlight)) << gated.askedCount() << " of " << kInFlight << " looked up at once";
    // The bound is reached: the next name waits in line, whoever asks it.
    waiting.push_back(ask("in-line.example.test", 200));
    ASSERT_EQ(waitForSessions(proxy.svr, kInFlight + 1), kInFlight + 1);
    EXPECT_EQ(gated.askedCount(), kInFlight);

    // Every session reaches its deadline, the one in line too.
    vrl::KitClock::advanceMsForTesting(Corbalith::Socks5Svr::kHandshakeTimeoutMs);
    for (const auto& client : waiting) EXPECT_TRUE(client->closedByPeer());
    gated.open();
    // A later name is looked up and connects; the ended session's name never was.
    auto later = ask("later.example.test", 1);
    const std::vector<uint8_t> reply = later->recv(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 0);
    // The proxy stops once its last session has ended: the last client leaves first.
    later.reset();
    proxy.svr.setCustomDnsResolver(nullptr);
    proxy.stop();
    EXPECT_TRUE(gated.wasAsked("later.example.test"));
    EXPECT_FALSE(gated.wasAsked("in-line.example.test"));
}

// A client that asks slow names as fast as it likes holds only its own few
// places: another client's name is looked up at once meanwhile. Its
// sessions end at the lookup deadline, before the handshake deadline, and
// its places come back only when its lookups return.
TEST(Socks5Svr, AClientAskingSlowNamesKeepsOnlyItselfWaiting) {
    constexpr size_t kPerClient = Corbalith::Socks5Svr::kMaxLookupsPerClient;
    constexpr size_t kFloodNames = 2 * Corbalith::Socks5Svr::kMaxLookupsInFlight;
    constexpr uint8_t kFlooder = 1;
    constexpr uint8_t kOther = 2;
    static_assert(Corbalith::Socks5Svr::kLookupTimeoutMs < Corbalith::Socks5Svr::kHandshakeTimeoutMs);
    vrl::ScopedManualClock clock;
    GatedResolver resolver("slow");
    RunningProxy proxy;
    OpenAtEnd openAtEnd{resolver};
    proxy.svr.setCustomDnsResolver(&resolver);
    const int port = proxy.svr.realPort();
    Listener destination;
    ASSERT_NE(destination.port(), 0);
    auto greeted = [&](uint8_t client) {
        auto c = std::make_unique<RawClient>(port, htonl(INADDR_LOOPBACK), loopbackAddress(client));
        c->send({5, 1, 0});
        EXPECT_EQ(c->recv(2), (std::vector<uint8_t>{5, 0}));
        return c;
    };
    auto ask = [&](const std::string& name, uint8_t client) {
        auto c = greeted(client);
        c->send(connectDomain(name, destination.port()));
        return c;
    };
    auto connects = [](RawClient& c) {
        const std::vector<uint8_t> reply = c.recv(10);
        return reply.size() == 10u && reply[1] == 0;
    };

    std::vector<std::unique_ptr<RawClient>> flood;
    for (size_t i = 0; i < kFloodNames; ++i) flood.push_back(ask("slow" + std::to_string(i) + ".example.test", kFlooder));
    ASSERT_TRUE(resolver.waitHeldAsked(kPerClient));
    auto other = ask("other.example.test", kOther);
    EXPECT_TRUE(connects(*other)) << "another client's name waited for the flood";
    EXPECT_EQ(resolver.heldAsked(), kPerClient) << "one client held more lookups than its share";

    // A session greeted now still has its handshake time when the flooder's
    // names reach their lookup deadline, queued or running.
    auto greetedOnly = greeted(kOther);
    vrl::KitClock::advanceMsForTesting(Corbalith::Socks5Svr::kLookupTimeoutMs);
    for (const auto& c : flood) EXPECT_TRUE(c->closedByPeer());
    greetedOnly->send(connectIPv4(destination.port()));
    EXPECT_TRUE(connects(*greetedOnly));

    // The flooder's two lookups still run: its next name waits for them,
    // while the other client is served.
    auto next = ask("next.example.test", kFlooder);
    auto again = ask("again.example.test", kOther);
    EXPECT_TRUE(connects(*again));
    EXPECT_FALSE(resolver.wasAsked("next.example.test"));
    resolver.open();
    EXPECT_TRUE(connects(*next));
    EXPECT_EQ(resolver.heldAsked(), kPerClient) << "names of ended sessions were looked up";
    // The proxy stops once its last session has ended: the clients leave first.
    flood.clear();
    other.reset();
    greetedOnly.reset();
    next.reset();
    again.reset();
    proxy.svr.setCustomDnsResolver(nullptr);
    proxy.stop();
}

// A lookup the session gave up on may go on (the system resolver cannot be
// stopped): it keeps its client's places and its thread, but leaves its
// place among those in flight to the sessions that still wait, up to a
// bound. Clients of several addresses ask slow names in waves, each wave
// filling the lookups in flight until its sessions reach their deadline; a
// client of a new address is then looked up at once until the ended
// sessions' lookups are at their bound. A resolver that keeps to the time it
// is given frees its thread, and its client's places, at the deadline.
TEST(Socks5Svr, LookupsOfEndedSessionsLeaveThreadsToOtherClients) {
    using Svr = Corbalith::Socks5Svr;
    using Deadline = GatedResolver::Deadline;
    constexpr size_t kInFlight = Svr::kMaxLookupsInFlight;
    constexpr size_t kPerClient = Svr::kMaxLookupsPerClient;
    constexpr size_t kWavesToFillStuck = Svr::kMaxStuckLookups / kInFlight;
    static_assert(Svr::kMaxStuckLookups % kInFlight == 0 && kInFlight % kPerClient == 0);
    constexpr uint8_t kFirstFlooder = 1;
    constexpr uint8_t kNewClient = 200;
    struct Case {
        const char* name;
        Deadline deadline;
        size_t waves;
        // A new address's name is looked up at once.
        bool newClientServed;
        // A flooding address's next name is looked up at once.
        bool flooderPlacesBack;
    };
    const Case cases[] = {
        {"two addresses, deadline ignored", Deadline::kIgnored, 1, true, false},
        {"ended sessions' lookups at their bound", Deadline::kIgnored, kWavesToFillStuck, true, false},
        {"beyond the bound every thread is held", Deadline::kIgnored, kWavesToFillStuck + 1, false, false},
        {"two addresses, deadline kept", Deadline::kKept, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrl::ScopedManualClock clock;
        GatedResolver resolver("slow", c.deadline);
        Listener destination;
        ASSERT_NE(destination.port(), 0);
        RunningProxy proxy;
        OpenAtEnd openAtEnd{resolver};
        proxy.svr.setCustomDnsResolver(&resolver);
        const int port = proxy.svr.realPort();
        [&] {
            std::vector<std::unique_ptr<RawClient>> ended;
            uint8_t flooder = kFirstFlooder;
            for (size_t wave = 0; wave < c.waves; ++wave) {
                for (size_t i = 0; i < kInFlight; ++i)
                    ended.push_back(nameAsked(port, static_cast<uint8_t>(flooder + i / kPerClient),
                                              "slow-" + std::to_string(wave) + "-" + std::to_string(i) + ".example.test",
                                              destination.port()));
                flooder = static_cast<uint8_t>(flooder + kInFlight / kPerClient);
                ASSERT_TRUE(resolver.waitHeldAsked(ended.size())) << "wave " << wave << " not looked up";
                vrl::KitClock::advanceMsForTesting(Svr::kLookupTimeoutMs);
                for (const auto& client : ended) EXPECT_TRUE(client->closedByPeer());
            }
            for (const int64_t given : resolver.timeoutsGiven()) EXPECT_EQ(given, Svr::kLookupTimeoutMs);

            auto flooderAgain = nameAsked(port, kFirstFlooder, "slow-again.example.test", destination.port());
            auto newClient = nameAsked(port, kNewClient, "new.example.test", destination.port());
            if (c.newClientServed) {
                EXPECT_TRUE(connects(*newClient)) << "a new address found no lookup thread";
            } else {
                // The handshake deadline ends it, wherever its request is.
                vrl::KitClock::advanceMsForTesting(Svr::kHandshakeTimeoutMs);
                EXPECT_TRUE(newClient->closedByPeer());
                EXPECT_FALSE(resolver.wasAsked("new.example.test"));
            }
            if (c.flooderPlacesBack) {
                EXPECT_TRUE(resolver.waitHeldAsked(ended.size() + 1)) << "a returned lookup kept its place";
            } else {
                EXPECT_FALSE(resolver.wasAsked("slow-again.example.test")) << "an ended session's lookup lost its place";
                EXPECT_EQ(resolver.heldAsked(), ended.size());
            }
            // The proxy stops once its last session has ended: the clients leave first.
            resolver.open();
        }();
        proxy.svr.setCustomDnsResolver(nullptr);
    }
}

TEST(Socks5Svr, RemoteClientsAreRefusedThisMachinesOwnServices) {
    using boost::asio::ip::make_address;
    struct Case {
        const char* client;
        const char* destination;
        bool allowed;
    };
    // This machine's own addresses in the cases below.
    const std::vector<boost::asio::ip::address> own = {make_address("192.0.2.8"), make_address("2001:db8::8")};
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"::1", "127.0.0.1", true},
        {"127.0.0.1", "192.0.2.8", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7", "2001:db8::8", false},
        {"192.0.2.7", "::ffff:192.0.2.8", false},
        {"127.0.0.5", "0.0.0.0", true},
        {"::ffff:127.0.0.1", "169.254.1.1", true},
        {"192.0.2.7", "127.0.0.1", false},
        {"192.0.2.7", "127.255.0.1", false},
        {"192.0.2.7", "0.0.0.0", false},
        {"192.0.2.7", "169.254.3.4", false},
        {"192.0.2.7", "::1", false},
        {"192.0.2.7", "::", false},
        {"192.0.2.7", "fe80::1", false},
        {"192.0.2.7", "::ffff:127.0.0.1", false},
        {"2001:db8::1", "::ffff:0.0.0.0", false},
        {"192.0.2.7", "198.51.100.1", true},
        {"192.0.2.7", "192.0.2.9", true},
        {"192.0.2.7", "2001:db8::2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " -> " + c.destination);
        EXPECT_EQ(Corbalith::socks5DestinationAllowed(make_address(c.client), make_address(c.destination), own),
                  c.allowed);
    }

    // Through the proxy: a client coming from this machine's network address
    // cannot reach the loopback listener, by address or by name, nor a
    // service listening on that network address (which a host firewall may
    // keep from other machines).
    const in_addr_t outside = nonLoopbackAddress();
    if (outside == 0) GTEST_SKIP() << "no network address besides loopback";
    WebServer web("loopback only");
    Listener onOwnAddress(outside);
    ASSERT_NE(onOwnAddress.port(), 0);
    const auto ownBytes = reinterpret_cast<const uint8_t*>(&outside);
    char ownText[INET_ADDRSTRLEN] = {};
    ASSERT_TRUE(inet_ntop(AF_INET, &outside, ownText, sizeof(ownText)));
    FixedResolver toOwnAddress(ownText);
    RunningProxy proxy(0, true);
    proxy.svr.setCustomDnsResolver(&toOwnAddress);
    const int port = proxy.svr.realPort();
    const std::vector<uint8_t> requests[] = {
        connectIPv4(web.port()), connectIPv4(web.port(), 0, 0, 0, 0), connectDomain("localhost", web.port()),
        connectIPv4(onOwnAddress.port(), ownBytes[0], ownBytes[1], ownBytes[2], ownBytes[3]),
        connectDomain("own.example.test", onOwnAddress.port())};
    for (const auto& request : requests) {
        RawClient remote(port, outside);
        ASSERT_TRUE(remote.connected());
        remote.send({5, 1, 0});
        ASSERT_EQ(remote.recv(2), (std::vector<uint8_t>{5, 0}));
        remote.send(request);
        EXPECT_TRUE(remote.closedByPeer());
    }
    // A client on this machine may ask for either.
    for (const auto& request : {connectIPv4(web.port()), requests[3]}) {
        RawClient local(port);
        local.send({5, 1, 0});
        ASSERT_EQ(local.recv(2), (std::vector<uint8_t>{5, 0}));
        local.send(request);
        const std::vector<uint8_t> reply = local.recv(10);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply[1], 0);
    }
    proxy.svr.setCustomDnsResolver(nullptr);
}

// Slots held by clients that never finish their request, or by relays, do
// not lock a new client out.
TEST(Socks5Svr, StalledHandshakesEndAtTheirDeadlineAndAFullProxyMakesRoom) {
    WebServer web("room");
    vrl::ScopedManualClock clock;
    RunningProxy proxy;
    const int port = proxy.svr.realPort();
    RawClient silent(port);
    RawClient noRequest(port);
    noRequest.send({5, 1, 0});
    ASSERT_EQ(noRequest.recv(2), (std::vector<uint8_t>{5, 0}));
    RawClient relaying(port);
    relaying.send({5, 1, 0});
    ASSERT_EQ(relaying.recv(2), (std::vector<uint8_t>{5, 0}));
    relaying.send(connectIPv4(web.port()));
    ASSERT_EQ(relaying.recv(10).size(), 10u);

    vrl::KitClock::advanceMsForTesting(Corbalith::Socks5Svr::kHandshakeTimeoutMs);
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_TRUE(noRequest.closedByPeer());
    ASSERT_EQ(waitForSessions(proxy.svr, 1), 1u);
    const std::string get = "GET /page.txt HTTP/1.0\r\n\r\n";
    relaying.send(std::vector<uint8_t>(get.begin(), get.end()));
    const std::vector<uint8_t> answer = relaying.recv(4096);
    EXPECT_NE(std::string(answer.begin(), answer.end()).find("room"), std::string::npos);
    ASSERT_EQ(waitForSessions(proxy.svr, 0), 0u);

    // Full with relays that have just started, both from one address: a
    // newcomer from another takes the oldest one's place all the same.
    proxy.svr.setMaxSessions(2);
    RawClient busy(port);
    RawClient next(port);
    for (RawClient* relay : {&busy, &next}) {
        relay->send({5, 1, 0});
        ASSERT_EQ(relay->recv(2), (std::vector<uint8_t>{5, 0}));
        relay->send(connectIPv4(web.port()));
        ASSERT_EQ(relay->recv(10).size(), 10u);
    }
    auto newcomer = greetedClient(port, 2);
    EXPECT_TRUE(busy.closedByPeer());
}

// A full proxy makes room at the expense of the client address holding the
// most sessions, whatever they do: its oldest session ends, unless the
// newcomer's address would then hold as many, when the newcomer is refused
// instead. The first `busy` sessions relay and have just sent a byte; the
// rest have greeted the proxy only.
TEST(Socks5Svr, AFullProxyEndsTheOldestSessionOfTheAddressHoldingTheMost) {
    // Client number n connects from 127.0.(n / 256).(n % 256).
    using Clients = std::vector<uint16_t>;
    // `count` sessions from each of `addresses` clients numbered from `first`.
    auto spread = [](Clients held, uint16_t first, size_t addresses, size_t count) {
        for (size_t a = 0; a < addresses; ++a) held.insert(held.end(), count, static_cast<uint16_t>(first + a));
        return held;
    };
    constexpr size_t kFull = Corbalith::Socks5Svr::kDefaultMaxSessions;
    constexpr size_t kManyNewcomers = 50;
    struct Case {
        const char* name;
        // Client of each session, oldest first.
        Clients held;
        size_t busy;
        Clients newcomers;
        // How many newcomers, the first ones, are let in; the rest are refused.
        size_t admitted;
        // Indexes in `held` of the sessions that make room for them.
        std::vector<size_t> ended;
    };
    const Case cases[] = {
        {"one address holds every session", {1, 1, 1}, 3, {2}, 1, {0}},
        {"the address holding the most, not the oldest session", {2, 1, 1, 1, 2}, 5, {3}, 1, {1}},
        {"of two holding as many, the one whose session is older", {2, 1, 1, 2}, 4, {3}, 1, {0}},
        {"the newcomer's own address holds the most", {1, 2, 2}, 3, {2}, 0, {}},
        {"every address holds as many as a fresh one would", spread({1}, 2, kFull - 1, 1), 1, {kFull + 1}, 0, {}},
        // The busy client loses one session to a newcomer from an address of
        // two; then every address holds as many as a newcomer's would.
        {"a busy client against addresses of two",
         spread({1, 1, 1, 1}, 2, (kFull - 4) / 2, 2), 4, spread({}, 2, kManyNewcomers, 1), 1, {0}},
    };
    vrl::ScopedManualClock clock;
    auto from = [](uint16_t client) { return htonl((INADDR_LOOPBACK & 0xFFFF0000u) | client); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its own: the connections a listener never accepts fill its backlog.
        Listener destination;
        ASSERT_NE(destination.port(), 0);
        RunningProxy proxy;
        proxy.svr.setMaxSessions(c.held.size());
        const int port = proxy.svr.realPort();
        std::vector<std::unique_ptr<RawClient>> held;
        for (size_t i = 0; i < c.held.size(); ++i) {
            held.push_back(std::make_unique<RawClient>(port, htonl(INADDR_LOOPBACK), from(c.held[i])));
            held.back()->send({5, 1, 0});
            ASSERT_EQ(held.back()->recv(2), (std::vector<uint8_t>{5, 0})) << i;
            if (i >= c.busy) continue;
            held.back()->send(connectIPv4(destination.port()));
            ASSERT_TRUE(connects(*held.back()));
        }
        for (size_t i = 0; i < c.busy; ++i) held[i]->send({'z'});
        std::vector<std::unique_ptr<RawClient>> newcomers;
        for (size_t i = 0; i < c.newcomers.size(); ++i) {
            SCOPED_TRACE(i);
            newcomers.push_back(std::make_unique<RawClient>(port, htonl(INADDR_LOOPBACK), from(c.newcomers[i])));
            newcomers.back()->send({5, 1, 0});
            // A refused newcomer is closed before its greeting is read.
            const bool admitted = newcomers.back()->recv(2) == std::vector<uint8_t>{5, 0};
            EXPECT_EQ(admitted, i < c.admitted);
            if (!admitted) newcomers.pop_back();
        }
        for (const size_t i : c.ended) EXPECT_TRUE(held[i]->closedByPeer()) << i;
        // As many sessions as before: no other session ended.
        EXPECT_EQ(waitForSessions(proxy.svr, c.held.size()), c.held.size());
    }
}

// A resolver may wait for seconds on the proxy's only thread: numeric
// destinations, in either request form, never ask it.
TEST(Socks5Svr, NumericDestinationsConnectWithoutTheResolver) {
    WebServer web("numeric");
    RunningProxy proxy;
    CountingResolver counting;
    proxy.svr.setCustomDnsResolver(&counting);
    std::vector<std::vector<uint8_t>> requests(2);
    requests[0] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(web.port() >> 8),
                   static_cast<uint8_t>(web.port() & 0xFF)};
    // The name form with a numeric text, built byte by byte.
    const std::string literal = "127.0.0.1";
    requests[1] = {5, 1, 0, 3, static_cast<uint8_t>(literal.size())};
    for (char ch : literal) requests[1].push_back(static_cast<uint8_t>(ch));
    requests[1].push_back(static_cast<uint8_t>(web.port() >> 8));
    requests[1].push_back(static_cast<uint8_t>(web.port() & 0xFF));
    for (const auto& request : requests) {
        RawClient client(proxy.svr.realPort());
        client.send({5, 1, 0});
        ASSERT_EQ(client.recv(2), (std::vector<uint8_t>{5, 0}));
        client.send(request);
        const std::vector<uint8_t> reply = client.recv(10);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply[1], 0);
    }
    EXPECT_EQ(counting.calls.load(), 0);
    proxy.svr.setCustomDnsResolver(nullptr);
}

TEST(Socks5Svr, CurlFetchesThroughTheProxyByAddressAndByName) {
    const std::string page(200000, 'p');
    WebServer web(page);
    RunningProxy proxy;
    const std::string p = "127.0.0.1:" + std::to_string(proxy.svr.realPort());
    struct Case {
        const char* option;
        std::string url;
    };
    const Case cases[] = {
        {"--socks5", "http://127.0.0.1:" + std::to_string(web.port()) + "/page.txt"},
        {"--socks5-hostname", "http://localhost:" + std::to_string(web.port()) + "/page.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        std::string out;
        ASSERT_EQ(vrltest::runCommand({"curl", "-sS", "--max-time", "20", c.option, p, c.url}, &out), 0) << out;
        EXPECT_EQ(out, page);
    }
}

TEST(Socks5Svr, ListensOnLoopbackOnlyByDefault) {
    Corbalith::Socks5Svr local(0, kBufferSize, 0);
    Corbalith::Socks5Svr everywhere(0, kBufferSize, 0, true);
    // /proc/net/tcp lists listeners as "local_address:port" in hex.
    std::ifstream in("/proc/net/tcp");
    std::string line, all;
    while (std::getline(in, line)) all += line + "\n";
    char want[32];
    std::snprintf(want, sizeof(want), "0100007F:%04X 00000000:0000 0A", local.realPort());
    EXPECT_NE(all.find(want), std::string::npos);
    std::snprintf(want, sizeof(want), "00000000:%04X 00000000:0000 0A", everywhere.realPort());
    EXPECT_NE(all.find(want), std::string::npos);
    EXPECT_TRUE(local.isAlive());

    // A fixed port is kept; a taken one raises the system error.
    const int fixed = vrltest::freeLoopbackPort();
    Corbalith::Socks5Svr atFixed(fixed, kBufferSize, 0);
    EXPECT_EQ(atFixed.realPort(), fixed);
}

TEST(Socks5Svr, HandshakesAndRequestsAreAnsweredOrRefusedAsSpecified) {
    WebServer web("x");
    RunningProxy proxy(2);
    const int port = proxy.svr.realPort();
    struct Case {
        const char* name;
        std::vector<uint8_t> handshake;
        std::vector<uint8_t> methodReply;  // empty: closed without one
        std::vector<uint8_t> request;      // empty: none sent
    };
    const Case cases[] = {
        {"no-auth among methods", {5, 2, 2, 0}, {5, 0}, {}},
        {"only other methods", {5, 1, 2}, {5, 0xFF}, {}},
        {"no methods (2 bytes)", {5, 0}, {}, {}},
        {"wrong version", {4, 1, 0}, {}, {}},
        {"fragmented handshake", {5}, {}, {}},
        {"bind command", {5, 1, 0}, {5, 0}, {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}},
        {"udp associate", {5, 1, 0}, {5, 0}, {5, 3, 0, 1, 127, 0, 0, 1, 0, 80}},
        {"ipv4 request of 9 bytes", {5, 1, 0}, {5, 0}, {5, 1, 0, 1, 127, 0, 0, 1, 0}},
        {"ipv4 request of 11 bytes", {5, 1, 0}, {5, 0}, {5, 1, 0, 1, 127, 0, 0, 1, 0, 80, 0}},
        {"domain length mismatch", {5, 1, 0}, {5, 0}, {5, 1, 0, 3, 11, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}},
        {"ipv6 address type", {5, 1, 0}, {5, 0}, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
        {"fragmented request", {5, 1, 0}, {5, 0}, {5, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.handshake);
        if (c.methodReply.empty()) {
            EXPECT_TRUE(client.closedByPeer());
            continue;
        }
        EXPECT_EQ(client.recv(2), c.methodReply);
        // Accepted and no request yet: the proxy waits for one.
        if (c.request.empty() && c.methodReply[1] == 0) continue;
        if (!c.request.empty()) client.send(c.request);
        EXPECT_TRUE(client.closedByPeer());
    }

    // A good request gets 5, 0, 0, 1, the destination's address and port.
    RawClient ok(port);
    ok.send({5, 1, 0});
    EXPECT_EQ(ok.recv(2), (std::vector<uint8_t>{5, 0}));
    ok.send(connectIPv4(web.port()));
    EXPECT_EQ(ok.recv(10), (std::vector<uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(web.port() >> 8),
                                                  static_cast<uint8_t>(web.port() & 0xFF)}));
    const std::string get = "GET /page.txt HTTP/1.0\r\n\r\n";
    ok.send(std::vector<uint8_t>(get.begin(), get.end()));
    const std::vector<uint8_t> answer = ok.recv(4096);
    EXPECT_EQ(std::string(answer.begin(), answer.end()).substr(0, 12), "HTTP/1.0 200");
}

TEST(Socks5Svr, ResolverAnswersAreUsedAndBadOnesFallBackToTheSystem) {
    WebServer web("resolved");
    RunningProxy proxy;
    const int port = proxy.svr.realPort();
    FixedResolver toLoopback("127.0.0.1");
    FixedResolver empty("");
    FixedResolver garbage("not-an-address");
    struct Case {
        const char* name;
        Corbalith::DnsResolver* resolver;
        std::string host;
        bool connects;
    };
    const Case cases[] = {
        {"resolver answer used", &toLoopback, "name.invalid", true},
        {"empty answer: system resolver", &empty, "localhost", true},
        {"non-address answer: system resolver", &garbage, "localhost", true},
        {"non-address answer, unknown name", &garbage, "name.invalid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.svr.setCustomDnsResolver(c.resolver);
        RawClient client(port);
        client.send({5, 1, 0});
        ASSERT_EQ(client.recv(2), (std::vector<uint8_t>{5, 0}));
        client.send(connectDomain(c.host, web.port()));
        const std::vector<uint8_t> reply = client.recv(10);
        if (c.connects) {
            ASSERT_EQ(reply.size(), 10u);
            EXPECT_EQ(reply[1], 0);
        } else {
            EXPECT_TRUE(reply.empty());
        }
    }
    // The default instance is never handed back as "previous".
    proxy.svr.setDefaultCustomDnsResolver();
    EXPECT_EQ(proxy.svr.setCustomDnsResolver(nullptr), nullptr);
    EXPECT_EQ(proxy.svr.setCustomDnsResolver(&empty), nullptr);
    EXPECT_EQ(proxy.svr.setCustomDnsResolver(nullptr), &empty);
}

TEST(Socks5Svr, ConnectionsAreBoundedAndIdleOnesClosed) {
    vrl::ScopedManualClock clock;
    RunningProxy proxy;
    const int port = proxy.svr.realPort();
    proxy.svr.setMaxSessions(2);
    RawClient a(port), b(port);
    a.send({5, 1, 0});
    b.send({5, 1, 0});
    ASSERT_EQ(a.recv(2).size(), 2u);
    ASSERT_EQ(b.recv(2).size(), 2u);
    // A third from the same address would hold more than any: it is
    // refused, and never more than two run at once.
    RawClient third(port);
    third.send({5, 1, 0});
    EXPECT_TRUE(third.closedByPeer());
    EXPECT_EQ(waitForSessions(proxy.svr, 2), 2u);

    // Idle sessions end after the idle time-out on the kit's clock.
    vrl::KitClock::advanceMsForTesting(Corbalith::Socks5Svr::kIdleTimeoutMs + 1);
    EXPECT_TRUE(a.closedByPeer());
    EXPECT_TRUE(b.closedByPeer());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (proxy.svr.sessionCountForTesting() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(proxy.svr.sessionCountForTesting(), 0u);
    RawClient fourth(port);
    fourth.send({5, 1, 0});
    EXPECT_EQ(fourth.recv(2), (std::vector<uint8_t>{5, 0}));
}

TEST(Socks5Svr, StopLetsTheRunningRelayFinishAndRefusesNewConnections) {
    WebServer web("still here");
    vrltest::LogCapture log;
    auto proxy = std::make_unique<RunningProxy>(-1);
    const int port = proxy->svr.realPort();
    RawClient client(port);
    client.send({5, 1, 0});
    ASSERT_EQ(client.recv(2).size(), 2u);
    client.send(connectIPv4(web.port()));
    ASSERT_EQ(client.recv(10).size(), 10u);

    proxy->svr.tryStop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (proxy->svr.isAlive() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(proxy->svr.isAlive());
    RawClient late(port);
    EXPECT_FALSE(late.connected());

    const std::string get = "GET /page.txt HTTP/1.0\r\n\r\n";
    client.send(std::vector<uint8_t>(get.begin(), get.end()));
    const std::vector<uint8_t> answer = client.recv(4096);
    EXPECT_NE(std::string(answer.begin(), answer.end()).find("still here"), std::string::npos);
    proxy->stop();  // start() returned once the relay ended
    EXPECT_EQ(log.count("session "), 0u);  // verbose -1: nothing logged
}
