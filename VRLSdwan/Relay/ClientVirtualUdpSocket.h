#pragma once
// The virtual UDP socket: one IPv4 UDP socket with its own io_context and run
// threads for every path of one role.
//
// Threads: completions (receives, sends, resolutions, timers, the close task)
// run on the socket's run threads; writes, addRelays and the channel lookups
// are called from any thread. Exactly one receive is outstanding, so the
// delegate sees one datagram at a time. The hot paths read immutable snapshots
// of the channel tables and take no lock.
//
// Lifetime: completions hold the socket weakly and own their buffers, so a
// socket may go while operations are pending. close() closes the descriptor
// on the socket's own io_context once no caller is inside a send, ends and
// joins the run threads (one that closes its own socket is handed to the
// thread reaper) and empties the tables, so a closed socket is freed as soon
// as its owner lets it go.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Relay/DatagramBatch.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class ClientVirtualChannel;
class VRLUdpMessage;

class ClientVirtualUdpSocket : public VirtualUdpSocket {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    using ChannelMap = std::unordered_map<std::shared_ptr<const std::string>, std::shared_ptr<VirtualChannel>>;
    struct EndpointHash {
        size_t operator()(const Endpoint& ep) const noexcept;
    };
    using ReverseMap = std::unordered_map<Endpoint, std::shared_ptr<VirtualChannel>, EndpointHash>;

    static constexpr size_t kRecvBufferSize = 4096;
    // Datagrams of this size or less are not decoded.
    static constexpr size_t kShortDatagram = 25;
    static constexpr int kMinSendBuffer = 8192;
    static constexpr int kMinRecvBuffer = 131072;
    // The receive queue asked for beyond that minimum (the system may grant
    // less): the kernel drops from a full queue without looking, so under a
    // flood a shallow one loses the members' datagrams with the flood's
    // whenever the run threads are scheduled out for a few milliseconds.
    static constexpr int kBurstRecvBuffer = 4 * 1024 * 1024;
    // Datagrams taken from the queue per receive completion beyond the one it
    // brought: a burst is read in batches, yet timers and sends on a single
    // run thread wait for at most this many.
    static constexpr size_t kMaxDrainPerReceive = 8 * DatagramBatch::kCapacity;

    // Run threads of a media socket for a machine with `cores` cores.
    static unsigned long udpThreadCount(unsigned cores);
    // Ratio r(n) of the thinned read and write error logs.
    static unsigned long errorLogRatio(unsigned long n);

    ClientVirtualUdpSocket(std::shared_ptr<boost::asio::io_context> io, unsigned long threadCount);
    ~ClientVirtualUdpSocket() override;
    ClientVirtualUdpSocket(const ClientVirtualUdpSocket&) = delete;
    ClientVirtualUdpSocket& operator=(const ClientVirtualUdpSocket&) = delete;

    void addRelays(const std::vector<std::shared_ptr<VRLRelayDetail>>& relays) override;
    bool isOpen() const override;
    void startForUdp(long long sessionId, std::shared_ptr<AsyncUdpSocketDelegate> delegate) override;
    void startForSignal(long long uid, std::shared_ptr<AsyncUdpSocketDelegate> delegate) override;
    virtual void startForTest(short testId, std::shared_ptr<AsyncUdpSocketDelegate> delegate);
    void close() override;
    std::shared_ptr<VirtualChannel> getRelayChannel(std::shared_ptr<const std::string> address) const override;
    std::shared_ptr<const std::string> getOriginAddr(const std::shared_ptr<VirtualChannel>& channel) const override;
    std::shared_ptr<vrl::SteadyTimer> getTimer() override;
    std::string getLocalAddress() const override;
    void addP2pRelay(std::shared_ptr<VirtualChannel> channel) override;
    void removeP2pRelay(std::shared_ptr<VirtualChannel> channel) override;

    void writeAndFlush(const VRLUdpMessage& msg, const Endpoint& ep);
    void writeAndFlush(const VRLUdpMessage& msg, const std::string& host, int port);
    void createTempSockAndWrite(const VRLUdpMessage& msg, const Endpoint& ep);
    void addReverseMap(const Endpoint& ep, std::shared_ptr<VirtualChannel> channel);
    std::shared_ptr<VirtualChannel> findChannel(const Endpoint& ep);
    Endpoint localEndPoint() const;
    unsigned long threadCount() const { return threadCount_; }

protected:
    // Receive and send completions; a derived socket may replace them.
    virtual void handleReceive(const boost::system::error_code& ec, size_t size);
    virtual void handleSend(const boost::system::error_code& ec, size_t size);
    void startReceive();

    // Runs fn (a send or receive initiation) unless the socket is closing.
    // close() sets `closed` before it waits for busyCount to fall to 0, so an
    // initiation either sees `closed` or is waited for: never both missed.
    template <class Fn>
    bool whileOpen(Fn&& fn) {
        busyCount.fetch_add(1);
        const bool go = !closed.load();
        if (go) fn();
        busyCount.fetch_sub(1);
        return go;
    }

    // What a pending receive writes: owned by the receive, not by the socket.
    struct RecvState {
        std::vector<uint8_t> buffer = std::vector<uint8_t>(kRecvBufferSize);
        Endpoint sender;
        DatagramBatch queued{kRecvBufferSize};
    };
    // One received datagram to the delegate (or the short-datagram log).
    void deliverDatagram(const uint8_t* bytes, size_t size, const Endpoint& sender);
    // Delivers what queued behind the datagram a completion brought.
    void drainQueued();

    // Declared before the socket: the socket must go before its io_context.
    std::shared_ptr<boost::asio::io_context> io_cont;
    boost::asio::ip::udp::socket socket_;
    const std::shared_ptr<RecvState> recvState;
    std::atomic<bool> closed{false};
    std::atomic<int32_t> busyCount{0};

private:
    enum class Role { Media, Signal, Test };

    void start(Role role, long long id, std::shared_ptr<AsyncUdpSocketDelegate> delegate);
    static void runThread(const std::shared_ptr<boost::asio::io_context>& io, Role role, long long id,
                          unsigned long index, const void* socket);
    void closeOnContext();
    void joinThreads();
    void learnLocalEndpoint(bool logFailure);
    void publishChannels() VRL_REQUIRES(mutex);
    void publishReverse() VRL_REQUIRES(mutex);
    std::shared_ptr<AsyncUdpSocketDelegate> delegate() const;
    // The scrambled bytes of msg, or empty (logged) when too long for a receiver.
    static shared_const_buffer wireBytes(const VRLUdpMessage& msg);
    std::weak_ptr<ClientVirtualUdpSocket> weakSelf();

    const unsigned long threadCount_;
    mutable vrl::RecursiveMutex mutex;
    ChannelMap channelMap VRL_GUARDED_BY(mutex);
    ReverseMap reverseMap VRL_GUARDED_BY(mutex);
    // Immutable copies that readers load atomically; null until first published.
    std::shared_ptr<const ChannelMap> r_channelMap;
    std::shared_ptr<const ReverseMap> r_reverseMap;
    std::shared_ptr<const std::weak_ptr<AsyncUdpSocketDelegate>> delegate_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard VRL_GUARDED_BY(mutex);
    std::shared_ptr<boost::asio::ip::udp::resolver> resolver VRL_GUARDED_BY(mutex);
    mutable vrl::Mutex localMutex_;
    Endpoint localEndpoint VRL_GUARDED_BY(localMutex_);
    std::atomic<bool> open_{true};
    std::atomic<bool> started_{false};
    std::vector<VRLThread> threads_ VRL_GUARDED_BY(threadsMutex_);
    vrl::Mutex threadsMutex_;
};

// Factories: each socket on a new io_context with its own run threads.
std::shared_ptr<ClientVirtualUdpSocket> createForUdp();
std::shared_ptr<ClientVirtualUdpSocket> createForSignal();
std::shared_ptr<ClientVirtualUdpSocket> createForTest();

// "address:port" of an endpoint; IPv6 addresses without brackets.
std::string getAddressAndPortHelper(const boost::asio::ip::udp::endpoint& ep);
