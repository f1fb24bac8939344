#pragma once
// The kit's signal manager. It owns the current signal channel and makes a
// new one on every init, keeping a replaced one alive (up to 30 s, checked
// once a second by a dispatch timer the manager owns) so that signals still
// arriving on the old socket are delivered; it lets the user
// register at most once per 5 s and re-sends the registration every 58 s;
// it sends each signal once, twice or three times by the call's uplink loss
// and resets a channel whose sends keep failing. The manager and its channel
// keep each other alive until onLogout (or the old-channel keeper) detaches
// the channel; onLogout also stops every keeper and lets its channel go.
// Always owned by a shared pointer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Signal/VRLUdpSignalDelegate.h"
#include "VRLSdwan/Utils/VRLDispatch.h"

class VRLUdpSignal;

class VRLSignalManagerImpl : public VRLSignalManager,
                             public VRLUdpSignalDelegate,
                             public std::enable_shared_from_this<VRLSignalManagerImpl> {
public:
    static constexpr int64_t kRegisterSpacingMs = 5000;
    static constexpr unsigned long long kKeepConnectMs = 58000;
    static constexpr int kFailThreshold = 9;
    static constexpr int kSecondCopyLoss = 51;
    static constexpr int kThirdCopyLoss = 86;
    static constexpr int kOldChannelWaits = 30;
    static constexpr int kOldChannelWaitMs = 1000;
    static constexpr int kOldChannelMinRegistered = 4;

    VRLSignalManagerImpl() = default;
    ~VRLSignalManagerImpl() override;

    bool is_inited() override;
    void init(const RelayList& sessionRelays, const VRLAccount& account, std::shared_ptr<VRLNetworkState> networkState,
              std::unique_ptr<Corbalith::RelayAuthHandler>& handler) override;
    bool registerSignalHandler(std::shared_ptr<VRLSignalHandlerProtocol> handler, VRLSignalCategory category) override;
    void registerUdpSignalChannel() override;
    void startRegisterUdpSignalChannelTimer() override;
    void cancelRegisterUdpSignalChannelTimer() override;
    void startRegisterUdpSignalChannel() override;
    void sendSignal(VRLSignalPacket& packet) override;
    void sendCustomSignal(VRLSignalPacket& packet, long long toUid) override;
    void registerSignalChannel() override;
    void resetUdpSignalChannelIfBackground() override;
    void printSignalChannelStatistics() override;
    void onLogout() override;
    void setLossUp(int percent) override { lossUp_ = percent; }
    bool unregisterSignalHandler(std::shared_ptr<VRLSignalHandlerProtocol> handler, VRLSignalCategory category) override;
    bool isConnected() override;
    void notifyRelayPubChange(const std::string& address, const std::string& key) override;

    void receivedSignalPacket(const VRLSignalPacket& packet) override;

    // The current channel (tests observe it).
    std::shared_ptr<VRLUdpSignal> channel();
    // Replaced channels still kept (tests observe it).
    size_t keptOldChannelsForTesting();
    // Steady ms at which the armed keep-connect expiry fires, -1 when none is
    // armed: a test moves the settable clock only once the next one is armed,
    // or the expiry is armed after the move and lands a cycle late.
    int64_t keepConnectDueMsForTesting() const { return keepConnectDueMs_.load(); }
    // Whether the keep-connect cycle is on (a cancel has taken effect once false).
    bool keepConnectRunningForTesting() const { return registerTimerRunning_.load(); }

private:
    // A replaced channel and its once-a-second check.
    struct OldChannelKeeper {
        std::shared_ptr<VRLUdpSignal> channel;
        size_t relayCount = 0;
        int waits = 0;
        VRLTimerPtr timer;
    };

    void send(VRLSignalPacket& packet, long long toUid, bool custom);
    void scheduleKeeperCheck(const std::shared_ptr<OldChannelKeeper>& keeper, unsigned long long delayMs);
    static void checkOldChannel(const std::weak_ptr<VRLSignalManagerImpl>& weak,
                                const std::shared_ptr<OldChannelKeeper>& keeper);
    // Ends one keeper: its timer is cancelled and its channel let go.
    void releaseKeeper(const std::shared_ptr<OldChannelKeeper>& keeper);
    void releaseAllKeepers();
    // One step of the keep-connect cycle `cycle`: a step of a cycle that was
    // cancelled or replaced meanwhile ends it instead of running beside the
    // new one.
    void keepConnectStep(uint64_t cycle);

    std::unordered_map<int32_t, std::weak_ptr<VRLSignalHandlerProtocol>> handlers_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLUdpSignal> udpSignal_ VRL_GUARDED_BY(mutex_);
    // Call signals sent before the channel of the logged-in account was set
    // up (a call placed right after the first login, before the relay list
    // arrived), with the time they were sent: init hands them to the new
    // channel, which sends them once a relay has registered us. Under mutex_.
    struct EarlySignal;
    std::vector<std::shared_ptr<EarlySignal>> early_ VRL_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<OldChannelKeeper>> keepers_ VRL_GUARDED_BY(mutex_);
    std::atomic<int> lossUp_{-1};
    vrl::RecursiveMutex mutex_;
    int64_t lastRegisterTime_ VRL_GUARDED_BY(mutex_) = 0;
    // Written on the main strand only; atomic so tests may read them.
    std::atomic<bool> registerTimerRunning_{false};
    std::atomic<int64_t> keepConnectDueMs_{-1};
    std::atomic<uint64_t> keepConnectCycle_{0};
};
