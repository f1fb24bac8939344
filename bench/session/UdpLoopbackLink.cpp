/*
 * Runs one end of a loopback UDP link. The constructor binds a socket to a port the kernel picks
 * and starts the receive thread; connect must then set the peer before the first send. Sending
 * encodes on the caller's thread, while receiving parses and calls the delegate on the link's own
 * thread. One mutex guards the delegate and the random generator.
 */
#include "bench/session/UdpLoopbackLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "VRLSdwan/Relay/VRLUdpMessage.h"

namespace {
constexpr int kPollMs = 50;
constexpr size_t kMaxDatagram = 65536;
constexpr int kSocketBuffer = 8 << 20;
}  // namespace

UdpLoopbackSide::UdpLoopbackSide(double loss, unsigned seed) : rng_(seed), drop_(loss) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { receiveLoop(); });
}

UdpLoopbackSide::~UdpLoopbackSide() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void UdpLoopbackSide::stop() {
    running_ = false;
    // The loop sees the flag after at most one 50 ms poll, plus any delivery in progress.
    if (thread_.joinable()) thread_.join();
}

void UdpLoopbackSide::connect(int peerPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(peerPort));
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void UdpLoopbackSide::setDelegate(std::shared_ptr<VRLUdpSocketDelegate> d) {
    std::lock_guard<std::mutex> lk(mutex_);
    delegate_ = std::move(d);
}

void UdpLoopbackSide::sendUmsg(VRLUdpMessage& msg) {
    const shared_const_buffer wire = msg.toData();
    {
        // Drawing changes the generator, so concurrent senders must take turns. A dropped message
        // is not counted as sent.
        std::lock_guard<std::mutex> lk(mutex_);
        if (drop_(rng_)) return;
    }
    bytesOut_ += static_cast<long long>(wire.size());
    (void)::send(fd_, wire.data(), wire.size(), 0);
}

void UdpLoopbackSide::receiveLoop() {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (running_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        bytesIn_ += n;
        auto msg = VRLUdpMessage::umsgWithData(shared_const_buffer(buf.data(), static_cast<size_t>(n)));
        std::shared_ptr<VRLUdpSocketDelegate> d;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            // Copied so that the delegate is called without the lock and may itself send, which
            // takes the same mutex.
            d = delegate_;
        }
        if (msg && d) d->receivedUmsg(*msg);
    }
}
