#pragma once
// One call member on the relay socket: its relay set, metrics, socket and a
// session stand-in that records what the socket delivers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocket.h"
#include "VRLSdwan/Relay/VRLUdpSocketDelegate.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Relay/VirtualUdpSocketRegistry.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/FakeReachabilitySource.h"
#include "tests/support/TestWait.h"
#include "tests/VRLSdwan/Relay/ChannelReady.h"
#include "tests/VRLSdwan/Crypto/RelayAuthTestSupport.h"

namespace relaytest {

class RecordingSession : public VRLUdpSocketDelegate {
public:
    void receivedUmsg(const VRLUdpMessage& msg) override {
        std::lock_guard<std::mutex> lk(mutex_);
        received_.push_back(msg);
        cv_.notify_all();
    }
    void reachabilityChanged() override { ++reachabilityChanges; }

    // Waits until `pred` holds for what arrived so far.
    bool waitUntil(const std::function<bool(const std::vector<VRLUdpMessage>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
    }
    std::vector<VRLUdpMessage> received() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return received_;
    }
    size_t countOf(int type) const {
        std::lock_guard<std::mutex> lk(mutex_);
        size_t n = 0;
        for (const auto& m : received_) n += static_cast<int>(m.type) == type;
        return n;
    }

    std::atomic<int> reachabilityChanges{0};

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<VRLUdpMessage> received_;
};

struct RelaySocketMember {
    RelaySocketMember(int64_t uid, int64_t sessionId, UdpRelayInfo::RelayList relays, bool encrypt = true,
                      int p2pRatio = 0)
        : uid(uid),
          reachability(std::make_shared<vrltest::FakeReachabilitySource>(true)),
          network(std::make_shared<VRLNetworkState>(reachability)),
          login(std::make_shared<FakeLogin>(uid, "atoken-" + std::to_string(uid))),
          info(std::make_shared<UdpRelayInfo>(std::move(relays), p2pRatio)),
          metrix(VRLMetrix::initWithRelayList(info, uid, sessionId)),
          session(std::make_shared<RecordingSession>()) {
        VRLDispatch::sharedInst().init(-1);
        network->start();
        auto handler = std::make_unique<Corbalith::RelayAuthHandler>(Corbalith::RelayAuthTypeUdp, login);
        // The kit fetches a relay's key from the service here; the tests count the fetches.
        handler->setRefreshRelayPubCallback([fetches = keyFetches](const std::string&) { ++*fetches; });
        socket = VRLUdpSocket::initWithRelayList(metrix, info, handler, uid, sessionId, network, encrypt);
        socket->setDelegate(session);
    }
    ~RelaySocketMember() {
        if (socket) {
            std::weak_ptr<VirtualUdpSocket> vs = socket->virtualSocket();
            socket->stopUdpSocket();
            socket->setDelegate(nullptr);
            socket.reset();
            // The virtual socket closes on the dispatch pool a moment later.
            for (int i = 0; i < 5000 && !vs.expired(); ++i) {
                if (vrl::KitClock::isManual()) vrl::KitClock::advanceMsForTesting(1);
                VRLUtils::msleep(1);
            }
        }
        network->stop();
    }

    std::shared_ptr<VRLRelayDetail> record(int i) const { return info->detail(i); }
    bool waitRegistered(std::initializer_list<int> indexes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            bool all = true;
            for (int i : indexes) all = all && record(i) && record(i)->registered;
            if (all) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            VRLUtils::msleep(2);
        }
    }

    // Relay names resolve on the socket's threads in real time: tests on the
    // settable clock wait for them before the first registration check.
    bool waitChannelsActive() const {
        for (int i = 0; i < 5000; ++i) {
            bool all = true;
            for (const auto& r : info->details())
                all = all && (r->isP2pRelay || channelCanSend(r->channel));
            if (all && socket->registerCycleArmedForTesting()) return true;
            VRLUtils::msleep(1);
        }
        return false;
    }

    const int64_t uid;
    std::shared_ptr<vrltest::FakeReachabilitySource> reachability;
    std::shared_ptr<VRLNetworkState> network;
    std::shared_ptr<FakeLogin> login;
    std::shared_ptr<std::atomic<int>> keyFetches = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<UdpRelayInfo> info;
    std::shared_ptr<VRLMetrix> metrix;
    std::shared_ptr<RecordingSession> session;
    std::shared_ptr<VRLUdpSocket> socket;
};

// A member process leaves main only once its relay sockets have finished
// closing: they close on their own threads after their owner let go, and an
// exit meanwhile tears the process down under them.
inline void awaitRelaySocketsClosed(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    vrl::test::waitUntil([] { return VirtualUdpSocketRegistry::count() == 0; }, limit);
}

}  // namespace relaytest
