#pragma once
// Two media sessions joined by real UDP sockets on 127.0.0.1: each side's
// socket encodes the message, drops it with a seeded chance and sends the
// datagram; a receive thread per side parses it and hands it to the session.

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "VRLSdwan/Relay/VRLUdpSocketDelegate.h"
#include "VRLSdwan/Session/VRLSessionSocket.h"

class UdpLoopbackSide : public VRLSessionSocket {
public:
    UdpLoopbackSide(double loss, unsigned seed);
    ~UdpLoopbackSide() override;
    // The side this one sends to.
    void connect(int peerPort);
    int port() const { return port_; }
    void stop();

    void sendUmsg(VRLUdpMessage& msg) override;
    void setDelegate(std::shared_ptr<VRLUdpSocketDelegate> d) override;
    void stopUdpSocket() override {}
    void setActiveParticipants(std::shared_ptr<const ParticipantMap>) override {}
    bool networkReachable() override { return true; }
    long long totalBytesIn() const override { return bytesIn_; }
    long long totalBytesOut() const override { return bytesOut_; }
    void statisticsTrafficOutBytes(long long& a, long long& m, long long& t) const override { a = m = t = bytesOut_; }
    void statisticsTrafficInBytes(long long& a, long long& m, long long& t) const override { a = m = t = bytesIn_; }
    long long totalTrafficP2pInBytes() const override { return 0; }
    long long totalTrafficP2pForwardOutBytes() const override { return 0; }
    bool p2pRelayEnabled() override { return false; }
    bool canp2p(long long) const override { return false; }
    std::shared_ptr<UdpRelayInfo> relays() const override { return nullptr; }
    void changeRelay(const RelayChange&) override {}
    void notifyRelayPubChange(const std::string&, const std::string&) override {}
    bool encryptionWish() const override { return false; }
    void setEncryptionWish(bool) override {}
    void reregisterWhenNeedEntryptChange() override {}

private:
    void receiveLoop();

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::mt19937 rng_;
    std::bernoulli_distribution drop_;
    std::shared_ptr<VRLUdpSocketDelegate> delegate_;
    std::atomic<long long> bytesIn_{0}, bytesOut_{0};
    std::thread thread_;
};
