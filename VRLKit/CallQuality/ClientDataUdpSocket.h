#pragma once
// The real-time report's datagram socket: the relay transport's UDP socket
// with its own I/O context and one run thread, sending raw datagrams (no
// relay header, no scrambling) and handing every datagram it receives to the
// report's reply handler instead of the relay dispatch.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "VRLKit/CallQuality/VRLReportDatagramPort.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class ClientDataUdpSocket : public ClientVirtualUdpSocket, public VRLReportDatagramPort {
public:
    static constexpr unsigned long kThreads = 1;

    // A new socket on a new I/O context; what the report uses by default.
    static std::shared_ptr<ClientDataUdpSocket> create();

    ClientDataUdpSocket(std::shared_ptr<boost::asio::io_context> io, unsigned long threads);
    ~ClientDataUdpSocket() override;

    bool start(int64_t id, ReceiveHandler onReceive) override;
    bool isOpen() const override;
    void send(shared_const_buffer data, const boost::asio::ip::udp::endpoint& to) override;
    void close() override;

protected:
    void handleReceive(const boost::system::error_code& ec, size_t size) override;

private:
    ReceiveHandler handler() const;

    mutable vrl::Mutex handlerMutex_;
    ReceiveHandler onReceive_ VRL_GUARDED_BY(handlerMutex_);
};
