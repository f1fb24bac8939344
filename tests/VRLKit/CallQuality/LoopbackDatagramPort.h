#pragma once
// The real-time report's datagram port over a plain UDP socket bound to
// 127.0.0.1, with one receive thread: what the tests use in place of the
// transport's socket.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "VRLKit/CallQuality/VRLReportDatagramPort.h"

namespace vrltest {

class LoopbackDatagramPort : public VRLReportDatagramPort {
public:
    static constexpr size_t kReceiveBytes = 4096;

    LoopbackDatagramPort();
    ~LoopbackDatagramPort() override;

    bool start(int64_t id, ReceiveHandler onReceive) override;
    bool isOpen() const override;
    void send(shared_const_buffer data, const boost::asio::ip::udp::endpoint& to) override;
    void close() override;

    // Datagrams handed to send() while open.
    size_t sent() const { return sent_.load(); }
    boost::asio::ip::udp::endpoint localEndpoint() const;

    // A factory that makes loopback ports and remembers the last one.
    static VRLReportDatagramPortFactory factory(std::shared_ptr<LoopbackDatagramPort>* last = nullptr);

private:
    void arm();

    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    ReceiveHandler onReceive_;
    uint8_t buffer_[kReceiveBytes];
    boost::asio::ip::udp::endpoint from_;
    std::thread thread_;
    std::atomic<bool> open_{false};
    std::atomic<size_t> sent_{0};
    mutable std::mutex mutex_;
};

}  // namespace vrltest
