#pragma once
// The datagram socket the real-time report sends through: the little of a
// UDP socket the report uses. ClientDataUdpSocket, over the relay transport's
// socket, implements it; tests may put a plain loopback socket in its place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLReportDatagramPort {
public:
    // Called on the socket's own thread for every datagram received.
    using ReceiveHandler =
        std::function<void(const uint8_t* data, size_t size, const boost::asio::ip::udp::endpoint& from)>;

    virtual ~VRLReportDatagramPort() = default;

    // Binds an ephemeral IPv4 port, starts receiving and runs the socket's
    // thread, whose name carries `id`. False when the socket cannot be used.
    virtual bool start(int64_t id, ReceiveHandler onReceive) = 0;
    // Open and not closing.
    virtual bool isOpen() const = 0;
    // One datagram; dropped when the socket is not open.
    virtual void send(shared_const_buffer data, const boost::asio::ip::udp::endpoint& to) = 0;
    // Stops receiving and sending and ends the socket's thread.
    virtual void close() = 0;
};

// Makes a fresh, unstarted socket for each start of a report.
using VRLReportDatagramPortFactory = std::function<std::shared_ptr<VRLReportDatagramPort>()>;
