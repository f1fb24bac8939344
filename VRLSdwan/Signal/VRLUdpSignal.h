#pragma once
// The signalling client of one logged-in account: one datagram socket of the
// signal role, registered with every session relay of its list, kept
// registered (check timer, keep-alive, re-registration when the network
// comes back, when a relay forgets the user or a relay key changes), and
// carrying signals both ways: out to every usable relay with copies spread
// over time and per-relay encryption, in with duplicates dropped, decrypted,
// inflated and parsed, to the delegate.
//
// Always owned by a shared pointer: the socket holds it as its receiver.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/Relay/AsyncUdpSocketDelegate.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Signal/VRLSignalPayloadFilter.h"
#include "VRLSdwan/Signal/VRLSignalServerDetail.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

class ClientVirtualUdpSocket;
class VRLNetworkState;
class VRLSignalPacket;
class VRLUdpMessage;
class VRLUdpSignalDelegate;
class VirtualChannel;
namespace Corbalith {
class RelayAuthHandler;
}

// VRLUdpSignal is defined in VRLUdpSignal.cpp and VRLUdpSignalMessages.cpp.
class VRLUdpSignal : public std::enable_shared_from_this<VRLUdpSignal>, public AsyncUdpSocketDelegate {
public:
    using RelayList = std::vector<std::pair<std::string, std::string>>;
    using Records = std::vector<std::shared_ptr<VRLSignalServerDetail>>;

    // ---- registration check timeline ------------------------------------------
    static constexpr int kFirstCheckMs = 10;
    static constexpr int kEarlyCheckMs = 100;
    static constexpr int kLateCheckMs = 300;
    static constexpr int kEarlyChecks = 3;
    static constexpr int kChecksBeforeEvaluation = 6;
    static constexpr int kLateRunsFrom = 4;
    static constexpr int64_t kForcedResetSpacingMs = 30000;
    static constexpr int64_t kKeyRenewalAgeMs = 1800000;
    static constexpr int64_t kKeepAliveSpacingMs = 59999;
    static constexpr int kRetireOldSocketMs = 2;
    // ---- sending ----------------------------------------------------------------
    static constexpr int kCopyStepMs = 10;
    static constexpr int kUnregisteredDelayLimitMs = 100;
    static constexpr int kCustomShiftMs = 20;
    static constexpr int kCustomRandomFromMs = 300;
    // A call signal sent before any relay has registered the user is held
    // and sent again the moment one does, for at most this long (the call
    // layer repeats its own first signal after 3 s) and at most this many.
    static constexpr int64_t kHoldUntilRegisteredMs = 3000;
    static constexpr size_t kMaxHeldSignals = 16;
    // ---- receiving ----------------------------------------------------------------
    static constexpr int kDecodeFailRetry = 11;
    // At most one line per interval for signals from strangers (enciphered,
    // or plain from anything but an unkeyed session relay).
    static constexpr int64_t kStrangerLogMs = 1000;

    VRLUdpSignal(const RelayList& relays, const VRLAccount& account, std::shared_ptr<VRLNetworkState> networkState,
                 std::unique_ptr<Corbalith::RelayAuthHandler>& authHandler);
    ~VRLUdpSignal() override;
    VRLUdpSignal(const VRLUdpSignal&) = delete;
    VRLUdpSignal& operator=(const VRLUdpSignal&) = delete;

    void setDelegate(std::shared_ptr<VRLUdpSignalDelegate> delegate);
    void setupSocket();
    void reachabilityChanged();
    void registerUdpSignalChannel();
    // The first check runs firstDelayMs from now.
    void startCheckUserRegister(int64_t firstDelayMs = kFirstCheckMs);
    void notifyRelayPubChange(const std::string& address, const std::string& pubkey);
    void keepConnect(bool full);
    void sendUnReg(int code, const std::string& reason);
    void printStatistics();

    bool sendSignal(VRLSignalPacket& packet);
    bool sendCustomSignal(VRLSignalPacket& packet, int64_t to);

    void receivedUmsg(std::shared_ptr<VirtualChannel> channel, std::shared_ptr<VRLUdpMessage> msg) override;

    int registeredCount() const { return registeredCount_.load(); }
    // Datagrams refused because they did not come from whom the admission
    // table names for them (a session relay's own channel).
    uint64_t refusedDatagramsForTesting() const { return refusedDatagrams_.load(); }
    int sendFailCount() const { return sendFailCount_.load(); }
    int timerRepeatTimes() const { return timerRepeatTimes_.load(); }
    // When the pending registration check runs (KitClock::steadyMs() units);
    // 0 while none is armed. A check re-arms after its sends, so a test on the
    // settable clock waits for this before it moves the clock on.
    int64_t nextCheckMsForTesting() const;
    int64_t uid() const;
    // The relay records as they are now (a copy of the list).
    Records records() const;
    // The local port of the current socket (0 before setupSocket).
    uint16_t localPortForTesting() const;

private:
    void timerCheckUserRegister(const boost::system::error_code& ec);
    void armCheck(int64_t ms) VRL_REQUIRES(lock_);
    bool checkUserRegister();
    int printRegisterInfo(int* answeredCount);
    void userRegister(const std::shared_ptr<VRLSignalServerDetail>& record, bool full) VRL_REQUIRES(lock_);
    bool sendToRelays(VRLSignalPacket& packet, int64_t to, bool custom);
    bool anyRelayRegistered() const;  // under lock_
    void holdUntilRegistered(const VRLSignalPacket& packet);
    void sendHeldSignals();
    void innerSend(const std::shared_ptr<VirtualChannel>& channel, const VRLUdpMessage& message, int delayMs);
    // Before any handler: whether msg comes from whom the admission table
    // names for it; counts and logs (sampled) a refusal.
    bool admitted(const std::shared_ptr<VirtualChannel>& channel, const VRLUdpMessage& msg);
    void onRegisterAnswer(const std::shared_ptr<VirtualChannel>& channel, const std::shared_ptr<VRLUdpMessage>& msg);
    // An answer while a registration awaits one.
    void takeRegisterAnswer(const std::shared_ptr<VRLSignalServerDetail>& record, const VRLUdpMessage& msg,
                            const std::string& payload);
    void onUserUnknown(const std::shared_ptr<VirtualChannel>& channel, const std::shared_ptr<VRLUdpMessage>& msg);
    void onSignal(const std::shared_ptr<VirtualChannel>& channel, const std::shared_ptr<VRLUdpMessage>& msg);
    bool fromStaleSocket(const std::shared_ptr<VirtualChannel>& channel, bool noExist);
    void acceptAnswerWithoutResult(VRLSignalServerDetail& record);
    std::shared_ptr<VRLSignalServerDetail> recordOf(const Records& records,
                                                    const std::shared_ptr<VirtualChannel>& channel) const;
    // A relay's datagram says the relay does not have the user registered:
    // marks it unregistered and has the registration check register it
    // again, starting the checks at most once per relay and restart
    // interval. True when it started or booked the checks.
    bool registerAgainWith(const std::shared_ptr<VRLSignalServerDetail>& record);
    int64_t senderUid() const;
    std::shared_ptr<ClientVirtualUdpSocket> currentSocket() const;
    std::string originAddress(const std::shared_ptr<VirtualChannel>& channel) const;

    const VRLAccount account_;
    const VRLAccount initedAccount_;
    std::shared_ptr<VRLUdpSignalDelegate> delegate_;
    const RelayList sessionRelays_;
    std::shared_ptr<ClientVirtualUdpSocket> socket_;
    std::shared_ptr<const Records> signalRelays_ = std::make_shared<const Records>();
    VRLSignalPayloadFilter recentPayloads_;
    // Ids of signals delivered: the id alone for enciphered ones, "from/id"
    // for plain ones.
    VRLSignalPayloadFilter recentIds_;
    // Datagrams the admission refused: anybody can send them.
    VRLRateWindow refusedLog_{1, kStrangerLogMs};
    // Answers without a result code from keyed relays (ignored).
    VRLRateWindow noResultLog_{1, kStrangerLogMs};
    struct HeldSignal {
        VRLSignalPacket packet;
        int64_t heldAtMs;
    };
    std::vector<HeldSignal> held_ VRL_GUARDED_BY(lock_);
    std::shared_ptr<vrl::SteadyTimer> checkTimer_ VRL_GUARDED_BY(lock_);
    std::atomic<int> timerRepeatTimes_{-1};
    std::atomic<int64_t> lastFullSendTime_{0};
    mutable vrl::RecursiveMutex lock_;
    std::string registerUuid_ VRL_GUARDED_BY(lock_);
    std::atomic<int> registeredCount_{0};
    std::atomic<uint64_t> refusedDatagrams_{0};
    std::atomic<int> sendFailCount_{0};
    std::shared_ptr<VRLNetworkState> networkState_;
    boost::signals2::connection reachabilityConnection_;
    int32_t setupId_ VRL_GUARDED_BY(lock_) = 0;
    std::unique_ptr<Corbalith::RelayAuthHandler> authHandler_;
};

// Whether `message` may go to `relay` and, when it must go encrypted, the
// encrypted copy in `encrypted`. A keyed relay (one listed with a public key)
// gets nothing but its registration in plain text: when no encrypted copy can
// be made, the message does not go to it.
bool checkCanSendAndEncrypt(const std::shared_ptr<VRLRelayDetail>& relay, const VRLUdpMessage& message,
                            int timerRepeatTimes, std::unique_ptr<Corbalith::RelayAuthHandler>& handler,
                            std::shared_ptr<VRLUdpMessage>& encrypted);

// A relay listed with a public key, or one that has enciphered with us: it is
// keyed for the whole session.
bool isKeyedRelay(const VRLRelayDetail& relay);
