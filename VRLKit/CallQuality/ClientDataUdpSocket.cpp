/*
 * Opens a UDP socket on its own I/O context, sends buffers as they are and passes received
 * datagrams to one stored handler. start stores the handler before startForUdp runs, so an early
 * datagram already finds it. Each finished receive starts the next one for as long as the socket
 * stays open.
 */
#include "VRLKit/CallQuality/ClientDataUdpSocket.h"

#include <boost/asio/error.hpp>

std::shared_ptr<ClientDataUdpSocket> ClientDataUdpSocket::create() {
    return std::make_shared<ClientDataUdpSocket>(std::make_shared<boost::asio::io_context>(), kThreads);
}

ClientDataUdpSocket::ClientDataUdpSocket(std::shared_ptr<boost::asio::io_context> io, unsigned long threads)
    : ClientVirtualUdpSocket(std::move(io), threads) {}

ClientDataUdpSocket::~ClientDataUdpSocket() = default;

bool ClientDataUdpSocket::start(int64_t id, ReceiveHandler onReceive) {
    {
        vrl::LockGuard lk(handlerMutex_);
        onReceive_ = std::move(onReceive);
    }
    // The report is no relay member: no delegate, its replies come through
    // handleReceive below.
    startForUdp(id, nullptr);
    // A socket that is open but has no local port counts as a failed start.
    return isOpen() && localEndPoint().port() != 0;
}

bool ClientDataUdpSocket::isOpen() const { return ClientVirtualUdpSocket::isOpen() && !closed.load(); }

void ClientDataUdpSocket::send(shared_const_buffer data, const boost::asio::ip::udp::endpoint& to) {
    if (!isOpen()) return;
    // No owner (a socket on the stack): the completion has nobody to report to.
    std::weak_ptr<ClientDataUdpSocket> w = std::static_pointer_cast<ClientDataUdpSocket>(weak_from_this().lock());
    whileOpen([&] {
        // The completion holds the socket only weakly, so a pending send does not keep it alive.
        socket_.async_send_to(data, to, [w, data](const boost::system::error_code& ec, size_t n) {
            if (auto s = w.lock()) s->handleSend(ec, n);
        });
    });
}

void ClientDataUdpSocket::close() { ClientVirtualUdpSocket::close(); }

ClientDataUdpSocket::ReceiveHandler ClientDataUdpSocket::handler() const {
    vrl::LockGuard lk(handlerMutex_);
    // Returns a copy, so handleReceive calls the handler with handlerMutex_ already released.
    return onReceive_;
}

void ClientDataUdpSocket::handleReceive(const boost::system::error_code& ec, size_t size) {
    // Only an abort after close ends the loop here; other errors and empty datagrams skip the
    // handler and receiving goes on.
    if (ec && closed.load() && ec == boost::asio::error::operation_aborted) return;
    if (!ec && size > 0) {
        if (const auto h = handler()) h(recvState->buffer.data(), size, recvState->sender);
    }
    if (isOpen()) startReceive();
}
