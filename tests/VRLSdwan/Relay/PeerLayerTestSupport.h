#pragma once
// A member's peer layer on its own loopback virtual socket: what arrives is
// admitted and handed to the layer the way the relay socket's receive
// dispatch does (with the member's current socket, whichever socket it came
// on), and everything else is recorded.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tests/VRLSdwan/Relay/SocketTestSupport.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/DatagramAdmission.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"

namespace relaytest {

class PeerMember {
public:
    static constexpr int kRatio = 50;

    explicit PeerMember(long long id, int ratio = kRatio)
        : uid(id),
          info(std::make_shared<UdpRelayInfo>(UdpRelayInfo::RelayList{{"127.0.0.1:9", "k"}}, ratio)),
          layer(std::make_shared<VRLUdpSocketP2PRelayImpl>(ratio, id, info)),
          admission(std::make_shared<DatagramAdmission>(id, info, *layer)) {
        startSocket();
    }
    ~PeerMember() { socket->close(); }

    // A new socket in place of the running one, as the relay socket's restart
    // makes: the layer and its records stay. The old socket is handed back
    // open, for the caller to close and let go.
    std::shared_ptr<ClientVirtualUdpSocket> replaceSocket() {
        auto old = std::move(socket);
        // A socket refers to its delegate weakly: the old one keeps handing
        // over what arrives on it until it closes.
        replacedDelegates_.push_back(delegate);
        startSocket();
        return old;
    }

    int port() const { return socket->localEndPoint().port(); }
    std::string address(const std::string& ip = "127.0.0.1") const { return ip + ":" + std::to_string(port()); }

    // Hands the layer a turn info as if relay `tid` had sent it.
    void turnInfo(const nlohmann::json& entries, int tid = 0) {
        VRLUdpMessage m(VRLUdpMessageTypeTurnInfo, 0, uid, 0, shared_const_buffer(entries.dump()),
                        shared_const_buffer());
        m.tid = static_cast<uint8_t>(tid);
        layer->negotiate(nullptr, m, socket);
    }

    const long long uid;
    std::shared_ptr<UdpRelayInfo> info;
    std::shared_ptr<VRLUdpSocketP2PRelayImpl> layer;
    // Reads layer's records: made after it.
    std::shared_ptr<DatagramAdmission> admission;
    std::shared_ptr<ClientVirtualUdpSocket> socket;
    std::shared_ptr<RecordingDelegate> delegate;

private:
    // The member's socket now, as the relay socket's dispatch reads it.
    struct Current {
        std::shared_ptr<ClientVirtualUdpSocket> get() {
            std::lock_guard<std::mutex> lk(mutex);
            return socket.lock();
        }
        void set(const std::shared_ptr<ClientVirtualUdpSocket>& s) {
            std::lock_guard<std::mutex> lk(mutex);
            socket = s;
        }
        std::mutex mutex;
        std::weak_ptr<ClientVirtualUdpSocket> socket;
    };

    // A socket with a delegate of its own, which hands the layer what
    // arrives on that socket.
    void startSocket() {
        socket = std::make_shared<ClientVirtualUdpSocket>(std::make_shared<boost::asio::io_context>(1), 1);
        current_->set(socket);
        delegate = std::make_shared<RecordingDelegate>();
        std::weak_ptr<VRLUdpSocketP2PRelayImpl> weakLayer = layer;
        std::weak_ptr<DatagramAdmission> weakAdmission = admission;
        delegate->onReceive = [weakLayer, current = current_, weakAdmission](const std::shared_ptr<VirtualChannel>& ch,
                                                                             const std::shared_ptr<VRLUdpMessage>& m) {
            const auto l = weakLayer.lock();
            const auto s = current->get();
            const auto a = weakAdmission.lock();
            if (!l || !s || !a || !a->admit(ch, *m, s)) return;
            if (m->type == VRLUdpMessageTypeP2pHeartbeat)
                l->heartbeatFrom(m->from, ch, s);
            else if (m->hasFlag(VRLUdpMessageFlagViaP2pRelay))
                l->p2pRelayHandleMessage(*m, ch, s);
            else
                l->negotiate(ch, *m, s);
        };
        socket->startForUdp(uid, delegate);
    }

    const std::shared_ptr<Current> current_ = std::make_shared<Current>();
    std::vector<std::shared_ptr<RecordingDelegate>> replacedDelegates_;
};

inline nlohmann::json entry(long long id, int seq, const std::string& udp, bool change = false,
                            const std::string& inner = "") {
    nlohmann::json e{{"Id", id}, {"Seq", seq}, {"Udp", udp}, {"InnerIp", inner}};
    if (change) e["C"] = true;
    return e;
}

// Polls pred until it holds or the time-out passes.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace relaytest
