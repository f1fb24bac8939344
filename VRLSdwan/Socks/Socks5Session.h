#pragma once
// One client connection of the SOCKS5 proxy: handshake, request, resolution,
// connection, reply, then relay in both directions until either side ends.
// Every pending step holds the session; it goes away with its last one.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "VRLSdwan/Socks/DnsResolver.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace Corbalith {

class Session : public std::enable_shared_from_this<Session> {
public:
    using tcp = boost::asio::ip::tcp;

    Session(tcp::socket client, size_t bufferSize, uint32_t sessionId, int16_t verboseLevel, DnsResolver* resolver,
            int64_t idleTimeoutMs, std::shared_ptr<std::atomic<size_t>> liveCount);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();

private:
    // Relay directions.
    static constexpr int kClientToRemote = 1;
    static constexpr int kRemoteToClient = 2;
    static constexpr int kBoth = 3;

    void read_socks5_handshake();
    void write_socks5_handshake(uint8_t version, uint8_t method);
    void read_socks5_request();
    void do_resolve();
    void resolveBySystem();
    void do_connect(const tcp::endpoint& endpoint);
    void write_socks5_response();
    void do_read(int direction);
    void do_write(int direction, size_t length);

    void armIdleTimer();
    void touch();
    void closeAll();
    void write_log(int threshold, int priority, const std::string& message,
                   const boost::system::error_code* ec = nullptr) const;

    tcp::socket clientSocket_;
    tcp::socket remoteSocket_;
    tcp::resolver resolver_;
    std::string remoteHost_;
    std::string remotePort_;
    std::vector<uint8_t> clientBuffer_;
    std::vector<uint8_t> remoteBuffer_;
    const uint32_t sessionId_;
    const int16_t verboseLevel_;
    DnsResolver* const dnsResolver_;
    // The reply: room for an IPv6 bound address too.
    std::array<uint8_t, 22> reply_{};
    vrl::SteadyTimer idleTimer_;
    const int64_t idleTimeoutMs_;
    int64_t lastActivityMs_ = 0;
    std::shared_ptr<std::atomic<size_t>> liveCount_;
};

}  // namespace Corbalith
