#include "tests/VRLKit/CallQuality/LoopbackDatagramPort.h"

#include <boost/asio/post.hpp>

namespace vrltest {

using boost::asio::ip::udp;

LoopbackDatagramPort::LoopbackDatagramPort() : socket_(io_) {}

LoopbackDatagramPort::~LoopbackDatagramPort() { close(); }

bool LoopbackDatagramPort::start(int64_t, ReceiveHandler onReceive) {
    std::lock_guard<std::mutex> lk(mutex_);
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (!ec) socket_.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
    if (ec) return false;
    onReceive_ = std::move(onReceive);
    open_ = true;
    // Has to come before the thread starts: run() returns at once when io_ has no work.
    arm();
    thread_ = std::thread([this] { io_.run(); });
    return true;
}

void LoopbackDatagramPort::arm() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                               [this](const boost::system::error_code& ec, size_t n) {
                                   if (ec) return;
                                   // buffer_ and from_ are reused by the next receive, so a
                                   // handler must copy what it keeps.
                                   if (onReceive_) onReceive_(buffer_, n, from_);
                                   if (open_) arm();
                               });
}

bool LoopbackDatagramPort::isOpen() const { return open_.load(); }

void LoopbackDatagramPort::send(shared_const_buffer data, const udp::endpoint& to) {
    if (!open_) return;
    ++sent_;
    boost::asio::post(io_, [this, data, to] {
        boost::system::error_code ec;
        socket_.send_to(boost::asio::buffer(data.data(), data.size()), to, 0, ec);
    });
}

void LoopbackDatagramPort::close() {
    std::lock_guard<std::mutex> lk(mutex_);
    open_ = false;
    boost::asio::post(io_, [this] {
        boost::system::error_code ec;
        socket_.close(ec);
    });
    if (thread_.joinable()) thread_.join();
}

udp::endpoint LoopbackDatagramPort::localEndpoint() const {
    std::lock_guard<std::mutex> lk(mutex_);
    boost::system::error_code ec;
    return socket_.local_endpoint(ec);
}

VRLReportDatagramPortFactory LoopbackDatagramPort::factory(std::shared_ptr<LoopbackDatagramPort>* last) {
    // `last` is held as a raw pointer and must outlive the calls of the factory.
    return [last] {
        auto port = std::make_shared<LoopbackDatagramPort>();
        if (last) *last = port;
        return port;
    };
}

}  // namespace vrltest
