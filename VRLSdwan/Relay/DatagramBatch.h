#pragma once
// Reads the datagrams already queued on a non-blocking IPv4 UDP socket, many
// per system call. A receive loop that wakes for one datagram then takes the
// rest of a burst this way pays one call per batch instead of a call, a
// completion and a reactor pass per datagram: under a flood from anybody,
// that is most of the cost of a datagram that is refused anyway.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/udp.hpp>

class DatagramBatch {
public:
    static constexpr size_t kCapacity = 32;

    // Room for kCapacity datagrams of at most `datagramSize` bytes each (a
    // longer one is cut, as a single receive into that size would cut it).
    explicit DatagramBatch(size_t datagramSize);
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Reads up to kCapacity queued datagrams without waiting; the number read
    // (0 when none is queued or the socket failed: its own receive reports that).
    size_t read(int fd);

    const uint8_t* bytes(size_t i) const { return storage_.data() + i * datagramSize_; }
    size_t size(size_t i) const { return headers_[i].msg_len; }
    boost::asio::ip::udp::endpoint sender(size_t i) const;

private:
    const size_t datagramSize_;
    std::vector<uint8_t> storage_;
    std::array<mmsghdr, kCapacity> headers_{};
    std::array<iovec, kCapacity> vectors_{};
    std::array<sockaddr_in, kCapacity> senders_{};
};
