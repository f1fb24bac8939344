/*
 * Collects a burst of datagrams into one flat buffer with a single recvmmsg call; an index passed
 * to sender() must lie below the count the last read() returned, and the next read() reuses the
 * same slots.
 */
#include "VRLSdwan/Relay/DatagramBatch.h"

#include <arpa/inet.h>

#include <cerrno>

DatagramBatch::DatagramBatch(size_t datagramSize)
    : datagramSize_(datagramSize), storage_(datagramSize * kCapacity) {}

size_t DatagramBatch::read(int fd) {
    if (fd < 0) return 0;
    for (size_t i = 0; i < kCapacity; ++i) {
        vectors_[i].iov_base = storage_.data() + i * datagramSize_;
        vectors_[i].iov_len = datagramSize_;
        // The kernel writes msg_namelen and msg_len back, so each header is rebuilt before every
        // call.
        headers_[i] = mmsghdr{};
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
        headers_[i].msg_hdr.msg_name = &senders_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    int n;
    do {
        n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(kCapacity), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

boost::asio::ip::udp::endpoint DatagramBatch::sender(size_t i) const {
    const sockaddr_in& a = senders_[i];
    // A short or non-IPv4 sender address yields the default endpoint, with port 0.
    if (headers_[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || a.sin_family != AF_INET) return {};
    return {boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
}
