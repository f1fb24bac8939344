#pragma once
// The relay socket of one media session: every server relay (and, later, every
// peer path) of the member is a channel on one virtual UDP socket. It
// registers the member with each relay and keeps the registrations alive,
// chooses a path for every outgoing message, stamps and pairs stream
// messages, dispatches what arrives to the session, and restarts itself when
// the network comes back or nothing has arrived for five seconds.
//
// Threads: sends run on the callers' threads; the receive dispatch, the
// registration timer and the one-second traffic tick run on the virtual
// socket's run threads; reachability changes on the dispatch pool. `mutex`
// (recursive) guards start, stop, relay changes, the registration timer and
// the held stream message; record fields the registration writes are written
// under it too.
//
// Lifetime: made by initWithRelayList and always held by a shared pointer;
// timers, tasks and the reachability slot hold it weakly. The owner calls
// stopUdpSocket before letting it go.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Relay/AsyncUdpSocketDelegate.h"
#include "VRLSdwan/Relay/RelayChooser.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/shared_buffer.h"

namespace Corbalith {
class RelayAuthHandler;
}
class OXNetworkWithSrvRelayMetrix;
class UdpRelayInfo;
class VirtualChannel;
class VirtualUdpSocket;
class VRLMetrix;
class VRLNetworkState;
class VRLRelayDetail;
class VRLUdpMessage;
class DatagramAdmission;
class VRLUdpSocketDelegate;
class VRLUdpSocketP2PRelayImpl;

// VRLUdpSocket is defined in VRLUdpSocket.cpp, VRLUdpSocketReceive.cpp, VRLUdpSocketRegister.cpp and
// VRLUdpSocketSend.cpp.
class VRLUdpSocket : public std::enable_shared_from_this<VRLUdpSocket>, public AsyncUdpSocketDelegate {
public:
    using ParticipantMap = std::unordered_map<long long, int>;
    using RelayChange = std::unordered_map<int, std::pair<std::string, std::string>>;

    // ---- registration cycle --------------------------------------------
    static constexpr int kRegisterFirstDelayMs = 10;
    static constexpr int kRegisterFastDelayMs = 100;
    static constexpr int kRegisterSlowDelayMs = 500;
    static constexpr int kRegisterFastChecks = 2;    // checks up to this count use the fast delay
    static constexpr int kRegisterMaxChecks = 21;
    static constexpr int kRegisterAuthRetryCheck = 7;
    static constexpr int kRegisterLogEveryCheck = 4;
    static constexpr int kRegisterLogFirstChecks = 10;
    static constexpr int64_t kKeyRenewalMs = 1800000;
    static constexpr int kUnregisterRepeats = 4;
    static constexpr int kNoCycle = -1;
    // ---- receive dispatch ----------------------------------------------
    static constexpr size_t kNackWindow = 400;
    static constexpr int kMaxDecodeFailures = 20;
    // ---- send path -------------------------------------------------------
    static constexpr int kClosedDropsBeforeRestart = 500;
    static constexpr int kPairFailuresPerLog = 200;
    static constexpr int64_t kSilenceRestartMs = 4999;
    static constexpr int64_t kSilenceStepBackMs = 4000;
    static constexpr int64_t kSilenceStepMs = 1000;
    static constexpr int kWireOverhead = 28;
    // ---- lifecycle -------------------------------------------------------
    static constexpr int kPeerSlots = 8;
    static constexpr int kMaxServerRelays = 8;
    static constexpr int kDelayedCloseMs = 5;
    static constexpr int kStartWaitMs = 10;

    static std::shared_ptr<VRLUdpSocket> initWithRelayList(const std::shared_ptr<VRLMetrix>& metrix,
                                                           std::shared_ptr<UdpRelayInfo> relayInfo,
                                                           std::unique_ptr<Corbalith::RelayAuthHandler>& authHandler,
                                                           long long uid, long long sessionId,
                                                           std::shared_ptr<VRLNetworkState> networkState,
                                                           bool encryptPayload);
    ~VRLUdpSocket() override;
    VRLUdpSocket(const VRLUdpSocket&) = delete;
    VRLUdpSocket& operator=(const VRLUdpSocket&) = delete;

    // ---- lifecycle -------------------------------------------------------
    void startUdpSocket();
    void stopUdpSocket();
    void innerStopSocket();
    void reachabilityChanged();
    void changeRelay(const RelayChange& change);
    void setActiveParticipants(std::shared_ptr<const ParticipantMap> members);
    void setDelegate(std::shared_ptr<VRLUdpSocketDelegate> d);
    std::shared_ptr<VRLUdpSocketDelegate> delegate() const;

    // ---- statistics ------------------------------------------------------
    void statisticsTrafficInBytes(long long& avg, long long& max, long long& total) const;
    void statisticsTrafficOutBytes(long long& avg, long long& max, long long& total) const;
    long long totalTrafficP2pInBytes() const;
    long long totalTrafficP2pForwardOutBytes() const;
    int p2pRelayEnabled();
    bool canp2p(long long uid) const;
    // "ip:port" of the confirmed direct path to uid; empty when there is none.
    std::string directPathAddressForTesting(long long uid) const;
    // The ratio uid announced for forwarding the others' media; 0 while it
    // does not act as peer relay (or is unknown).
    int peerRelayRatioForTesting(long long uid) const;
    // The interface address the relays were last told at registration and
    // that interface's gateway; empty until known.
    std::string localAddress() const;
    std::string gatewayAddress() const;

    // ---- registration ------------------------------------------------------
    // The cycle's first check runs firstDelayMs from now.
    void startCheckTurnRegister(int64_t firstDelayMs = kRegisterFirstDelayMs);
    void timerCheckTurnRegister(const boost::system::error_code& error);
    bool checkTurnRegister();
    void turnRegister(const std::shared_ptr<VRLRelayDetail>& relay, bool forceAuth);
    void turnUnRegister(const VRLRelayDetail& relay);
    void reregisterWhenNeedEntryptChange();
    void notifyRelayPubChange(const std::string& address, const std::string& pub);

    // ---- relay choice ------------------------------------------------------
    std::vector<std::shared_ptr<VRLRelayDetail>> selectBestRelays(bool includeP2p);
    std::shared_ptr<VRLRelayDetail> selectBestPriorRelay(bool includeP2p);
    std::shared_ptr<VRLRelayDetail> selectPriorRelay(bool includeP2p);

    // ---- send and receive ------------------------------------------------
    void sendUmsg(VRLUdpMessage& msg);
    void innerSend(const std::shared_ptr<VirtualChannel>& channel, const VRLUdpMessage& msg);
    // Onto a peer-relay path; what leaves is counted by the session metrics
    // as innerSend counts what goes to a server relay.
    bool peerSend(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& msg,
                  const std::shared_ptr<VirtualUdpSocket>& s);
    void receivedUmsg(std::shared_ptr<VirtualChannel> channel, std::shared_ptr<VRLUdpMessage> msg) override;

    // ---- what other parts and tests read -----------------------------------
    std::shared_ptr<VirtualUdpSocket> virtualSocket() const;
    std::shared_ptr<UdpRelayInfo> relays() const { return relayInfo; }
    int registerCheckCountNowForTesting() const;
    // Whether a registration cycle has its first check armed: tests move the
    // settable clock only after it, or the check lands after their move.
    bool registerCycleArmedForTesting() const;
    // Steady ms at which the armed registration check fires, -1 when none is
    // armed: a test moves the clock again only once the next check is armed.
    int64_t registerCheckDueMsForTesting() const;
    std::shared_ptr<OXNetworkWithSrvRelayMetrix> traffic() const { return trafficMetrix; }
    std::atomic<bool> encryptPayload{false};
    // Drop non-empty media that an authenticated relay sends unencrypted while
    // encryption was asked for (relays here always encipher then). A socket
    // takes the process-wide value when it is made and keeps it, so a call
    // does not change what it accepts half-way through.
    std::atomic<bool> requireEncryptedMedia{true};
    static void setRequireEncryptedMediaByDefault(bool require);
    static bool requireEncryptedMediaByDefault();
    // Plain media dropped under requireEncryptedMedia since the socket was made.
    uint64_t plainMediaDropped() const { return plainMediaDropped_.load(); }
    // Datagrams refused since the socket was made: not from whom they claim
    // to come from.
    uint64_t refusedDatagrams() const;

private:
    std::atomic<uint64_t> plainMediaDropped_{0};

    VRLUdpSocket(std::shared_ptr<VRLMetrix> metrix, std::shared_ptr<UdpRelayInfo> relayInfo,
                 std::unique_ptr<Corbalith::RelayAuthHandler> handler, long long uid, long long sessionId);

    std::shared_ptr<VRLRelayDetail> makeServerRelay(const std::string& address, const std::string& pub, int index);
    void armRegisterTimer(int64_t delayMs) VRL_REQUIRES(mutex);
    // At the end of a check cycle: starts the checks again for the relays
    // that answered during it and are still unregistered, through each
    // one's spaced restarts.
    void restartForRefusedRelays() VRL_REQUIRES(mutex);
    void onReachabilitySignal();
    std::shared_ptr<vrl::SteadyTimer> trafficTick();
    RelayChooser::Facts choiceFacts(bool includeP2p) const;
    RelayChooser::Priorities priorities() const;
    int peerSlotsInUse() const;

    // Send path pieces.
    bool restartIfClosed();
    bool restartIfSilent();
    void sendStreamPair(VRLUdpMessage& msg);
    bool drawIncludeP2p(const VRLUdpMessage& prev, const VRLUdpMessage& cur) const;
    std::shared_ptr<VRLRelayDetail> choosePairPath(bool includeP2p, bool best);
    void sendPairThrough(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& prev, VRLUdpMessage& cur,
                         uint16_t now16, bool withFallback);
    void sendPairOnServerPath(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& prev, VRLUdpMessage& cur,
                              uint16_t now16);
    void sendIdleCopy(VRLUdpMessage& prev, VRLUdpMessage& cur, uint16_t now16);
    // Returns how many relays it went to.
    int sendToEachRegistered(VRLUdpMessage& msg, const std::vector<std::shared_ptr<VRLRelayDetail>>& records,
                             bool peersToo);
    void sendThroughMediaRelay(VRLUdpMessage& msg);

    // Receive dispatch pieces.
    void handleRegistrationAnswer(const VRLUdpMessage& msg);
    void takeRegistrationAnswer(const std::shared_ptr<VRLRelayDetail>& r, const VRLUdpMessage& msg)
        VRL_REQUIRES(mutex);
    void handleRegNoExist(const VRLUdpMessage& msg);
    // A relay's datagram says the relay does not have the member registered:
    // marks it unregistered and has the registration cycle register it again,
    // starting the cycle at most once per relay and restart interval. True
    // when it started or booked a cycle.
    bool registerAgainWith(const std::shared_ptr<VRLRelayDetail>& r);
    bool nackSeenBefore(const shared_const_buffer& payload);
    bool decryptForDelivery(const std::shared_ptr<VRLUdpMessage>& msg);

    const std::shared_ptr<VRLMetrix> metrix;
    const long long uid;
    const long long sessionId;
    std::shared_ptr<VRLUdpSocketDelegate> delegate_ VRL_GUARDED_BY(delegateMutex_);
    mutable vrl::Mutex delegateMutex_;
    std::shared_ptr<VRLNetworkState> networkState;
    std::shared_ptr<OXNetworkWithSrvRelayMetrix> trafficMetrix;
    std::shared_ptr<VirtualUdpSocket> socket VRL_GUARDED_BY(mutex);  // readers copy it under the lock
    const std::shared_ptr<UdpRelayInfo> relayInfo;
    std::shared_ptr<VRLUdpMessage> pendingStreamMsg VRL_GUARDED_BY(mutex);
    // Receive thread only (one datagram at a time).
    std::deque<shared_const_buffer> recentPayloads;
    std::unordered_set<shared_const_buffer> recentPayloadSet;
    std::shared_ptr<vrl::SteadyTimer> registerTimer VRL_GUARDED_BY(mutex);
    std::atomic<int32_t> registerCheckCount{kNoCycle};
    mutable vrl::RecursiveMutex mutex;
    boost::signals2::connection reachabilityConnection;
    std::shared_ptr<const ParticipantMap> activeParticipants VRL_GUARDED_BY(mutex);
    std::unique_ptr<VRLUdpSocketP2PRelayImpl> p2pImpl;
    // Reads p2pImpl's records: made after it, gone before it.
    std::unique_ptr<DatagramAdmission> admission;
    std::string localIp VRL_GUARDED_BY(mutex);
    std::string gateway VRL_GUARDED_BY(mutex);
    std::atomic<bool> isStarting{false};
    std::atomic<bool> p2pRelayMsgSeen{false};
    std::unique_ptr<Corbalith::RelayAuthHandler> authHandler;
};

// The separator followed by the first text of each pair, in order.
std::string joinPairVector(const std::vector<std::pair<std::string, std::string>>& v, const std::string& sep);
