#pragma once
// The listener side of the SOCKS5 proxy: accepts connections on the server's
// io_context and hands each to a new Session. Settings changed from other
// threads are atomics; closing the listener is posted to the server thread.
// It owns the threads on which names are looked up (as many as its lookup
// gate lets run at once), and stops them when it goes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VRLSdwan/Socks/DnsResolver.h"
#include "VRLSdwan/Socks/Socks5LookupGate.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace Corbalith {

class Session;

class Socks5ServerImpl {
public:
    using tcp = boost::asio::ip::tcp;

    Socks5ServerImpl(boost::asio::io_context& io, uint16_t port, size_t bufferSize, int16_t verbose, bool allInterfaces,
                     size_t maxSessions, int64_t idleTimeoutMs, int64_t handshakeTimeoutMs, int64_t lookupTimeoutMs,
                     Socks5LookupGate::Limits lookups);
    ~Socks5ServerImpl();
    Socks5ServerImpl(const Socks5ServerImpl&) = delete;
    Socks5ServerImpl& operator=(const Socks5ServerImpl&) = delete;

    void do_accept();
    void tryStop();
    bool listening() const { return listening_.load(); }

    tcp::acceptor listener;
    tcp::socket pendingSocket;
    const size_t bufferSize;
    std::atomic<int16_t> verboseLevel;
    uint16_t sessionCounter = 0;
    std::atomic<bool> stopping{false};
    uint16_t realPort = 0;
    boost::asio::io_context& ioContext;
    std::atomic<DnsResolver*> dnsResolver{nullptr};
    std::atomic<size_t> maxSessions;
    const int64_t idleTimeoutMs;
    const int64_t handshakeTimeoutMs;
    const int64_t lookupTimeoutMs;
    // Shared with the sessions, which may outlive this object while the
    // io_context tears down.
    std::shared_ptr<std::atomic<size_t>> liveSessions = std::make_shared<std::atomic<size_t>>(0);
    // Proxy thread only, shared with the sessions for the same reason.
    const std::shared_ptr<Socks5LookupGate> lookupGate;

private:
    void write_log(const char* message, const boost::system::error_code& ec) const;
    // Proxy thread. Ends the oldest open session of the client address that
    // holds the most (of two holding as many, the one whose oldest session
    // is older) for a newcomer from `newcomer`; false, ending nothing, when
    // no session is open or the newcomer's address would then hold as many
    // as that address: the newcomer is refused.
    bool makeRoom(const boost::asio::ip::address& newcomer);
    // Proxy thread. Drops the sessions that have ended from sessions_.
    void forgetEnded();

    struct Accepted {
        std::weak_ptr<Session> session;
        boost::asio::ip::address client;
    };

    std::atomic<bool> listening_{false};
    // Proxy thread only: the sessions accepted, oldest first, for eviction.
    std::vector<Accepted> sessions_;
    boost::asio::io_context resolveIo_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> resolveWork_;
    std::vector<VRLThread> resolveThreads_;
};

}  // namespace Corbalith
