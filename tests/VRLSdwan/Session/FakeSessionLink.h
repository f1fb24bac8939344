/*
 * Each direction runs the same way: a session calls sendUmsg() on its socket, which records the
 * message and passes it to the link's carry(); the link serialises it, draws for loss and posts
 * the bytes to an io_context, and a worker thread parses them and calls the delegate of the
 * opposite socket. The sockets keep only a reference to the link, so the link has to outlive every
 * send. Delivery needs a delegate set through setDelegate(), and it ends once stop() has halted
 * the workers. The remaining socket methods return fixed answers or store what a test later reads.
 */
#pragma once
// Two sessions back to back without relays: each side's socket encodes the
// message as it would go on the wire, drops it with a seeded chance, and hands
// the parsed copy to the other side's receiver on one of several "socket
// receive" threads, as the relay socket does.

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketDelegate.h"
#include "VRLSdwan/Session/VRLSessionSocket.h"

namespace sessiontest {

class FakeSessionLink;

class FakeSessionSocket : public VRLSessionSocket {
public:
    FakeSessionSocket(FakeSessionLink& link, int side) : link_(link), side_(side) {}

    void sendUmsg(VRLUdpMessage& msg) override;
    void setDelegate(std::shared_ptr<VRLUdpSocketDelegate> d) override {
        std::lock_guard<std::mutex> lk(mutex_);
        delegate_ = std::move(d);
    }
    // Returns a copy of the pointer, so a receive thread that has taken it keeps the receiver
    // alive through its call even if setDelegate() clears the member meanwhile.
    std::shared_ptr<VRLUdpSocketDelegate> delegate() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return delegate_;
    }
    // Only blocks outgoing messages: what the other side sends is still delivered for as long as a
    // delegate is set.
    void stopUdpSocket() override { stopped = true; }
    void setActiveParticipants(std::shared_ptr<const ParticipantMap> m) override {
        std::lock_guard<std::mutex> lk(mutex_);
        participants = std::move(m);
    }
    bool networkReachable() override { return true; }
    long long totalBytesIn() const override { return bytesIn.load(); }
    long long totalBytesOut() const override { return bytesOut.load(); }
    // All three outputs get the same running total; nothing is averaged or windowed here.
    void statisticsTrafficOutBytes(long long& a, long long& m, long long& t) const override { a = m = t = bytesOut; }
    void statisticsTrafficInBytes(long long& a, long long& m, long long& t) const override { a = m = t = bytesIn; }
    long long totalTrafficP2pInBytes() const override { return 0; }
    long long totalTrafficP2pForwardOutBytes() const override { return 0; }
    bool p2pRelayEnabled() override { return false; }
    bool canp2p(long long) const override { return false; }
    std::shared_ptr<UdpRelayInfo> relays() const override { return nullptr; }
    void changeRelay(const RelayChange&) override {}
    void notifyRelayPubChange(const std::string&, const std::string&) override {}
    bool encryptionWish() const override { return wish; }
    void setEncryptionWish(bool on) override { wish = on; }
    void reregisterWhenNeedEntryptChange() override { ++reregisters; }

    // Every message this side sent, by type (before loss).
    std::vector<VRLUdpMessage> sent() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return sent_;
    }
    // Counts only what record() kept, so it stays at zero while keepSent is off from the start.
    size_t sentOfType(int type) const {
        std::lock_guard<std::mutex> lk(mutex_);
        size_t n = 0;
        for (const auto& m : sent_) n += static_cast<int>(m.type) == type;
        return n;
    }
    void clearSent() {
        std::lock_guard<std::mutex> lk(mutex_);
        sent_.clear();
    }
    void record(const VRLUdpMessage& m) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (keepSent) sent_.push_back(m);
    }

    std::atomic<bool> stopped{false};
    std::atomic<bool> wish{false};
    std::atomic<int> reregisters{0};
    std::atomic<long long> bytesIn{0}, bytesOut{0};
    // Turned off for long exchanges, where a copy of every message would pile up in sent_.
    std::atomic<bool> keepSent{true};
    std::shared_ptr<const ParticipantMap> participants;

private:
    FakeSessionLink& link_;
    const int side_;
    mutable std::mutex mutex_;
    std::shared_ptr<VRLUdpSocketDelegate> delegate_;
    std::vector<VRLUdpMessage> sent_;
};

class FakeSessionLink {
public:
    // The sockets exist before the first thread starts. The work guard keeps run() from returning
    // while nothing is queued, and with two or more threads datagrams can reach the receiver out
    // of order.
    explicit FakeSessionLink(double loss = 0, unsigned seed = 1, int receiveThreads = 2)
        : loss_(loss), rng_(seed), work_(boost::asio::make_work_guard(io_)) {
        sockets_[0] = std::make_shared<FakeSessionSocket>(*this, 0);
        sockets_[1] = std::make_shared<FakeSessionSocket>(*this, 1);
        for (int i = 0; i < receiveThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~FakeSessionLink() { stop(); }
    // Handlers still queued are abandoned, not delivered. A second call, such as the destructor's
    // after an explicit stop, finds no joinable thread and does nothing more. It must not run on a
    // receive thread, which would then join itself.
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    std::shared_ptr<FakeSessionSocket> socket(int side) const { return sockets_[side]; }
    void setLoss(double loss) {
        std::lock_guard<std::mutex> lk(mutex_);
        loss_ = loss;
    }

    // The sender's bytes are counted before the loss draw and the receiver's only after a
    // successful parse, so under loss bytesOut of one side exceeds bytesIn of the other.
    void carry(int fromSide, const VRLUdpMessage& msg) {
        const shared_const_buffer wire = msg.toData();
        sockets_[fromSide]->bytesOut += static_cast<long long>(wire.size());
        {
            // Both sides draw from one generator, so the lock keeps its state whole. The seed
            // fixes the sequence of draws, but which message meets which draw depends on how the
            // sending threads interleave.
            std::lock_guard<std::mutex> lk(mutex_);
            if (std::bernoulli_distribution(loss_)(rng_)) {
                ++dropped;
                return;
            }
        }
        auto target = sockets_[1 - fromSide];
        boost::asio::post(io_, [target, wire] {
            auto parsed = VRLUdpMessage::umsgWithData(wire);
            if (!parsed) return;
            target->bytesIn += static_cast<long long>(wire.size());
            // The delegate is looked up on delivery, not on sending: a datagram that arrives after
            // it was cleared still counts in bytesIn but goes nowhere.
            if (auto d = target->delegate()) d->receivedUmsg(*parsed);
        });
    }

    std::atomic<int> dropped{0};

private:
    std::mutex mutex_;
    double loss_;
    std::mt19937 rng_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<FakeSessionSocket> sockets_[2];
    std::vector<std::thread> threads_;
};

// Defined down here because it needs the complete FakeSessionLink. Recording comes first, so a
// message sent after stopUdpSocket() still shows in sent() although it never reaches the link.
inline void FakeSessionSocket::sendUmsg(VRLUdpMessage& msg) {
    record(msg);
    if (!stopped) link_.carry(side_, msg);
}

}  // namespace sessiontest
