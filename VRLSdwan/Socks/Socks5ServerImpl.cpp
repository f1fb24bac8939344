#include "VRLSdwan/Socks/Socks5ServerImpl.h"

#include <algorithm>
#include <map>

#include <boost/asio/post.hpp>

#include "VRLSdwan/Socks/Socks5Session.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace Corbalith {

Socks5ServerImpl::Socks5ServerImpl(boost::asio::io_context& io, uint16_t port, size_t bufferSize_, int16_t verbose,
                                   bool allInterfaces, size_t maxSessions_, int64_t idleTimeoutMs_,
                                   int64_t handshakeTimeoutMs_, int64_t lookupTimeoutMs_,
                                   Socks5LookupGate::Limits lookups)
    : listener(io),
      pendingSocket(io),
      bufferSize(bufferSize_),
      verboseLevel(verbose),
      ioContext(io),
      maxSessions(maxSessions_),
      idleTimeoutMs(idleTimeoutMs_),
      handshakeTimeoutMs(handshakeTimeoutMs_),
      lookupTimeoutMs(lookupTimeoutMs_),
      lookupGate(std::make_shared<Socks5LookupGate>(lookups)),
      resolveWork_(boost::asio::make_work_guard(resolveIo_)) {
    const tcp::endpoint endpoint(
        allInterfaces ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                      : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
        port);
    listener.open(endpoint.protocol());
    listener.set_option(tcp::acceptor::reuse_address(true));
    listener.bind(endpoint);
    listener.listen();
    realPort = listener.local_endpoint().port();
    listening_ = true;
    // Started last: a port that cannot be bound raises before any thread.
    // Each thread runs one lookup at a time; the gate never lets more run
    // than there are threads, so a lookup it starts never waits for one.
    for (size_t i = 0; i < lookupGate->threads(); ++i)
        resolveThreads_.emplace_back("socks5_resolve", [this] { resolveIo_.run(); });
    do_accept();
}

Socks5ServerImpl::~Socks5ServerImpl() {
    // A resolver still waiting is let finish (its thread runs this object's
    // context, so it is waited for); lookups not yet started are dropped
    // with the sessions they hold.
    resolveWork_.reset();
    resolveIo_.stop();
    for (auto& t : resolveThreads_) t.join();
    lookupGate->clear();
}

void Socks5ServerImpl::forgetEnded() {
    // Ended sessions are no longer candidates, even while their last steps
    // still hold them.
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [](const Accepted& a) {
                                       const auto s = a.session.lock();
                                       return !s || !s->open();
                                   }),
                    sessions_.end());
}

bool Socks5ServerImpl::makeRoom(const boost::asio::ip::address& newcomer) {
    forgetEnded();
    std::map<boost::asio::ip::address, size_t> held;
    for (const auto& a : sessions_) ++held[a.client];
    // Oldest first: the first session of the address holding the most.
    const Accepted* victim = nullptr;
    size_t most = 0;
    for (const auto& a : sessions_) {
        const size_t n = held[a.client];
        if (n > most) {
            most = n;
            victim = &a;
        }
    }
    if (victim == nullptr) return false;
    // A newcomer only takes the place of an address holding more than its
    // own would then hold. Otherwise one spread over many addresses (any
    // local process can bind the whole loopback range) would end another
    // client's sessions one by one, busy or not, down to the last.
    const auto own = held.find(newcomer);
    const size_t newcomerWouldHold = (own == held.end() ? 0 : own->second) + 1;
    if (newcomerWouldHold >= most) return false;
    victim->session.lock()->evict();
    return true;
}

void Socks5ServerImpl::write_log(const char* message, const boost::system::error_code& ec) const {
    const int16_t level = verboseLevel.load();
    if (level < 0) return;
    VRL_LOG(VRL_LOG_ERROR, "session %d:%d : %s . %d %s", static_cast<int>(realPort), static_cast<int>(sessionCounter),
            message, ec.value(), ec.message().c_str());
}

void Socks5ServerImpl::do_accept() {
    listener.async_accept(pendingSocket, [this](const boost::system::error_code& ec) {
        if (!ec) {
            ++sessionCounter;
            tcp::socket client(std::move(pendingSocket));
            pendingSocket = tcp::socket(ioContext);
            boost::system::error_code peerError;
            const tcp::endpoint peer = client.remote_endpoint(peerError);
            // A full proxy makes room at the expense of the client address
            // holding the most, whatever its sessions do: otherwise a local
            // process holding every slot, silent, trickling or busy, would
            // lock every other client out.
            if (peerError || (liveSessions->load() >= maxSessions.load() && !makeRoom(peer.address()))) {
                // Bounded: a flood of connections cannot take every socket
                // and buffer of the process. (A client already gone needs
                // no word.)
                if (!peerError && verboseLevel.load() >= 0) {
                    VRL_LOGW("session %d:%d : too many sessions (%zu). Closing session .", static_cast<int>(realPort),
                             static_cast<int>(sessionCounter), maxSessions.load());
                }
                boost::system::error_code ignored;
                client.close(ignored);
            } else {
                const uint32_t id = (static_cast<uint32_t>(realPort) << 16) | sessionCounter;
                auto session = std::make_shared<Session>(
                    std::move(client), bufferSize, id, verboseLevel.load(), dnsResolver.load(),
                    resolveIo_.get_executor(), Session::Limits{idleTimeoutMs, handshakeTimeoutMs, lookupTimeoutMs},
                    liveSessions, lookupGate);
                // The list holds ended sessions until the proxy is full: it
                // is tidied as often, so that it stays as short.
                if (sessions_.size() >= maxSessions.load()) forgetEnded();
                sessions_.push_back(Accepted{session, peer.address()});
                session->start();
            }
        } else if (ec != boost::asio::error::operation_aborted) {
            write_log("socket accept error", ec);
        }
        if (!stopping.load() && listener.is_open()) do_accept();
    });
}

void Socks5ServerImpl::tryStop() {
    stopping = true;
    boost::asio::post(ioContext, [this] {
        boost::system::error_code ignored;
        listener.close(ignored);
        pendingSocket.close(ignored);
        listening_ = false;
    });
}

}  // namespace Corbalith
