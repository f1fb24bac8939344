#include "VRLSdwan/Socks/Socks5ServerImpl.h"

#include <boost/asio/post.hpp>

#include "VRLSdwan/Socks/Socks5Session.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace Corbalith {

Socks5ServerImpl::Socks5ServerImpl(boost::asio::io_context& io, uint16_t port, size_t bufferSize_, int16_t verbose,
                                   bool allInterfaces, size_t maxSessions_, int64_t idleTimeoutMs_)
    : listener(io),
      pendingSocket(io),
      bufferSize(bufferSize_),
      verboseLevel(verbose),
      ioContext(io),
      maxSessions(maxSessions_),
      idleTimeoutMs(idleTimeoutMs_) {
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
    do_accept();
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
            if (liveSessions->load() >= maxSessions.load()) {
                // Bounded: a flood of connections cannot take every socket
                // and buffer of the process.
                if (verboseLevel.load() >= 0) {
                    VRL_LOGW("session %d:%d : too many sessions (%zu). Closing session .", static_cast<int>(realPort),
                             static_cast<int>(sessionCounter), maxSessions.load());
                }
                boost::system::error_code ignored;
                client.close(ignored);
            } else {
                const uint32_t id = (static_cast<uint32_t>(realPort) << 16) | sessionCounter;
                std::make_shared<Session>(std::move(client), bufferSize, id, verboseLevel.load(), dnsResolver.load(),
                                          idleTimeoutMs, liveSessions)
                    ->start();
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
