#pragma once
// One client connection of the SOCKS5 proxy: handshake, request, resolution,
// connection, reply, then relay in both directions until either side ends.
// Every pending step holds the session; it goes away with its last one.
// All of it runs on the proxy's thread except the name lookup (installed
// resolver, then the system's), which may block and runs on the resolver
// executor; its answer comes back to the proxy's thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VRLSdwan/Socks/DnsResolver.h"
#include "VRLSdwan/Socks/Socks5LookupGate.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace Corbalith {

class Session : public std::enable_shared_from_this<Session> {
public:
    using tcp = boost::asio::ip::tcp;

    struct Limits {
        // No step may wait longer than this.
        int64_t idleTimeoutMs;
        // From the accept to the reply of the request, resolution and
        // connection included, however often the client sends a byte.
        int64_t handshakeTimeoutMs;
        // From the request to its name's answer, waiting in line included;
        // under the handshake deadline, so that a late answer leaves time
        // to connect.
        int64_t lookupTimeoutMs;
    };

    Session(tcp::socket client, size_t bufferSize, uint32_t sessionId, int16_t verboseLevel, DnsResolver* resolver,
            boost::asio::any_io_executor resolveExecutor, Limits limits,
            std::shared_ptr<std::atomic<size_t>> liveCount, std::shared_ptr<Socks5LookupGate> lookupGate);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // Proxy thread only. False once closed.
    bool open() const { return !closed_; }
    // Ends the session to make room for a new one.
    void evict();

private:
    // Relay directions.
    static constexpr int kClientToRemote = 1;
    static constexpr int kRemoteToClient = 2;
    static constexpr int kBoth = 3;

    void read_socks5_handshake();
    void write_socks5_handshake(uint8_t version, uint8_t method);
    void read_socks5_request();
    // What a name lookup found: the addresses to try, or why there are none.
    struct Lookup {
        std::vector<tcp::endpoint> endpoints;
        boost::system::error_code error;
        // An installed resolver's answer that was no address (the system
        // resolver was asked instead).
        std::string badAnswer;
    };
    void do_resolve();
    // Once the gate gives this client a place: the lookup goes to a
    // resolver thread, and its answer comes back to the proxy's thread.
    void startLookup();
    // On a resolver thread: `resolver` (when installed) first, told the time
    // left until the session's `deadlineMs`, then the system resolver unless
    // the session has given up meanwhile (`closed`, or the deadline passed).
    // Blocks for as long as they take.
    static Lookup lookUp(DnsResolver* resolver, const boost::asio::any_io_executor& executor, const std::string& host,
                         const std::string& port, int64_t deadlineMs, const std::atomic<bool>& closed);
    void onLookup(const Lookup& found);
    bool allowed(const boost::asio::ip::address& destination) const;
    void do_connect(const tcp::endpoint& endpoint);
    // The end of a connect to the destination (an error closes the session,
    // success answers the client).
    void onRemoteConnect(const boost::system::error_code& ec, const tcp::endpoint& endpoint);
    void write_socks5_response();
    void do_read(int direction);
    void do_write(int direction, size_t length);

    void armIdleTimer();
    int64_t deadlineMs() const;
    void touch();
    void closeAll();
    void write_log(int threshold, int priority, const std::string& message,
                   const boost::system::error_code* ec = nullptr) const;

    tcp::socket clientSocket_;
    tcp::socket remoteSocket_;
    std::string remoteHost_;
    std::string remotePort_;
    std::vector<uint8_t> clientBuffer_;
    std::vector<uint8_t> remoteBuffer_;
    const uint32_t sessionId_;
    const int16_t verboseLevel_;
    DnsResolver* const dnsResolver_;
    boost::asio::any_io_executor resolveExecutor_;
    boost::asio::ip::address clientAddress_;
    // The reply: room for an IPv6 bound address too.
    std::array<uint8_t, 22> reply_{};
    vrl::SteadyTimer idleTimer_;
    const Limits limits_;
    int64_t startedMs_ = 0;
    int64_t lastActivityMs_ = 0;
    // Set from the request until its name's answer comes back, while the
    // gate holds the lookup (in line or running).
    bool resolving_ = false;
    int64_t lookupAskedMs_ = 0;
    bool relaying_ = false;
    // Written on the proxy's thread; a lookup reads it on a resolver thread,
    // so that an ended session's name is not looked up, nor asked of the
    // system resolver once the installed one returned.
    std::atomic<bool> closed_{false};
    std::shared_ptr<std::atomic<size_t>> liveCount_;
    const std::shared_ptr<Socks5LookupGate> lookupGate_;
};

}  // namespace Corbalith
