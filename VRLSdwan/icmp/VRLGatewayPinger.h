#pragma once
// The process's gateway pinger: one ICMP echo request every 100 ms to the
// local gateway (or a relay when no gateway is known), from which the media
// sessions read the local link's round-trip time and loss. It runs on the
// io_context of the session that started it; one pinger serves the process.
//
// Linux ICMP datagram sockets (which need net.ipv4.ping_group_range to admit
// the process's group) deliver replies without the IP header and with an
// identifier the kernel chose, so replies are matched by socket and sequence.
// When the datagram socket is refused and the process runs as root, a raw
// ICMP socket takes its place: its replies carry the IP header and every
// echo reply reaching the machine, so there they are matched by identifier.
// Pinging the gateway is traffic off this machine: it happens only when the
// setting "net.gateway_traffic" is on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/KitClock.h"

class VRLGatewayPinger : public std::enable_shared_from_this<VRLGatewayPinger> {
public:
    static constexpr int64_t kIntervalMs = 100;
    static constexpr size_t kRequestBytes = 64;
    static constexpr size_t kReceiveBytes = 2048;
    static constexpr int kMaskBits = 128;
    static constexpr int kMinSentForLoss = 6;
    static constexpr int kMaxInFlight = 20;
    static constexpr int64_t kStaleAnswerMs = 2000;
    static constexpr int kStaleAfterSends = 3;
    static constexpr int64_t kErrorAnswerMinMs = 2;
    static constexpr int kVoicePriority = 6;
    static constexpr int kVoiceTos = 0xB8;

    // Null when the socket cannot be opened or the address is not numeric IPv4.
    static std::shared_ptr<VRLGatewayPinger> create(boost::asio::io_context& io, const std::string& host);
    ~VRLGatewayPinger();

    void start();
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_.load(); }
    boost::asio::io_context& context() const { return io_; }
    const std::string& target() const { return host_; }

    // -1 until more than 4 sends completed and a reply was accepted.
    int localLoss() const;
    int localRtt() const { return rtt_.load(); }

    // The echo request as sent: type 8, the checksum, `identifier` and
    // `sequence` big-endian, the wall-clock seconds and microseconds of
    // `wallUs` big-endian, then the bytes 0x08..0x37 (each its own offset).
    static std::vector<uint8_t> echoRequest(uint16_t identifier, uint16_t sequence, int64_t wallUs);
    // Low 16 bits of the process id.
    static uint16_t identifier();
    // True when the datagram socket was refused and a raw one is used.
    bool raw() const { return raw_; }

    // The loss estimate from the masks (kept apart for tests).
    static int lossPercent(const uint64_t sent[2], const uint64_t received[2], int64_t elapsed, int64_t interval);

private:
    VRLGatewayPinger(boost::asio::io_context& io, std::string host);
    bool open();
    bool openRaw();
    void send();
    void armTimer();
    void handleSend(const boost::system::error_code& ec, size_t bytes, uint16_t seq, int64_t sentAt);
    void startReceive();
    void handleReceive(const boost::system::error_code& ec, size_t bytes);
    void accept(uint16_t replySeq);
    void updateLoss(int64_t elapsed) VRL_REQUIRES(mutex_);
    void setBit(uint64_t mask[2], uint16_t seq, bool on);

    boost::asio::io_context& io_;
    const std::string host_;
    boost::asio::generic::datagram_protocol::socket socket_;
    boost::asio::generic::datagram_protocol::endpoint target_;
    std::shared_ptr<vrl::SteadyTimer> timer_;
    std::vector<uint8_t> reply_;
    bool raw_ = false;

    std::atomic<bool> stopped_{true};
    std::atomic<bool> receiving_{false};
    vrl::Mutex mutex_;  // measures: send and receive completions may run at once
    uint16_t sequence_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastSendTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t prevSendTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastAnswerTime_ VRL_GUARDED_BY(mutex_) = 0;
    uint64_t sentMap_[2] VRL_GUARDED_BY(mutex_) = {0, 0};
    uint64_t receivedMap_[2] VRL_GUARDED_BY(mutex_) = {0, 0};
    std::atomic<int> sendCompletions_{0};
    std::atomic<int> replies_{0};
    std::atomic<int> errcnt_{0};
    std::atomic<int> lossPercent_{-1};
    std::atomic<int> rtt_{-1};
};

// The process-wide pinger, started and closed by the sessions.
namespace vrl_pinger {
// Whether the setting allows traffic to the gateway (off by default).
bool gatewayTrafficAllowed();
// Makes sure a pinger runs (at most one creation per 15 s); `pickTarget`
// runs on `io` when the creation does and returns the address to ping
// (empty: none). `alive` tells whether the starting session is still open.
void startPinger(const std::shared_ptr<boost::asio::io_context>& io, std::function<std::string()> pickTarget,
                 std::function<bool()> alive);
// Stops and releases the pinger when it runs on `io`.
void closePinger(boost::asio::io_context* io);
std::shared_ptr<VRLGatewayPinger> current();
// Test seam: forgets the 15-second limit.
void resetForTesting();
// The address to ping: gateway, else the local address's ".1" (".2" when
// it ends in ".1"), else a relay; empty when nothing fits.
std::string chooseTarget(const std::string& local, const std::string& gateway,
                         const std::vector<std::string>& relayHosts);
}  // namespace vrl_pinger
