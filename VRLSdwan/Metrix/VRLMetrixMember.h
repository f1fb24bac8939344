#pragma once
// One member's metric history: the items that concern the member, bounded
// and in arrival order, and the figures derived from them.

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VRLSdwan/Utils/NLock.h"

#include "VRLSdwan/Metrix/OXMemberUIOfMeInfo.h"
#include "VRLSdwan/Metrix/VRLMetrixDataDown.h"
#include "VRLSdwan/Metrix/VRLMetrixDataNack.h"
#include "VRLSdwan/Metrix/VRLMetrixDataNetworkInfo.h"
#include "VRLSdwan/Metrix/VRLMetrixDataRTT.h"
#include "VRLSdwan/Metrix/VRLMetrixDataRelayPerformance.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUILayout.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"
#include "VRLSdwan/Metrix/VRLMetrixDelegate.h"
#include "VRLSdwan/Metrix/VRLNetworkInfo.h"

class VRLMetrixMember {
public:
    static constexpr int kPaths = 16;
    using PathDelays = std::array<int, kPaths>;
    using PathRTTs = std::array<int16_t, kPaths>;
    using Events = std::vector<VRLDeviceStatusEvent>;

    VRLMetrixMember();
    virtual ~VRLMetrixMember();
    static std::shared_ptr<VRLMetrixMember> init();

    void reportDataDown(std::shared_ptr<VRLMetrixDataDown> item);
    void reportDataUp(std::shared_ptr<VRLMetrixDataUp> item);
    void reportDataRTT(std::shared_ptr<VRLMetrixDataRTT> item);
    void reportDataRelayPerformance(std::shared_ptr<VRLMetrixDataRelayPerformance> item);
    void reportDataNack(std::shared_ptr<VRLMetrixDataNack> item);
    // Stores the layout and raises the camera and microphone events.
    void reportDataUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout);
    // Stores the layout and returns the events for the caller to raise once
    // it holds no lock (empty when no delegate is set).
    Events storeDataUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout);
    void reportDataUILayoutExtra(const shared_const_buffer& item);
    void reportNetworkInfo(std::shared_ptr<VRLMetrixDataNetworkInfo> item);
    std::shared_ptr<VRLMetrixDataNetworkInfo> getNetworkInfo() const;
    std::shared_ptr<VRLMetrixDataUILayout> lastUILayout() const;

    void reportHitchHike(int bytes, int space);
    int getHitchHike();
    int getHitchHikeSpace();

    int bandwidthDown();
    int jitterCount();
    int realBandwidthDown();
    int lossRateDown();
    int bandwidthUp();
    int lossRateUp();
    int lossRateUpRecent();
    int lossRateDownOfRelay(unsigned char path);
    int lossRateUpOfRelay(unsigned char path);
    // Per-path delay differences; empty when no recent item exists.
    std::optional<PathDelays> relayPerformance();
    PathRTTs relayRTT();
    PathRTTs RTT();
    int avgRTT();
    int askForNackLastSecond();
    int receivedNackLastFiveSecond();
    int receivedNackLastSecondWithBytesReply(int& bytes);

    // How this member shows user myUid; raises event 201 when it changed.
    std::shared_ptr<OXMemberUIOfMeInfo> getOrRefreshLastMemberUIOfMe(long long myUid);
    // The same without raising: `changed` tells whether 201 is due.
    std::shared_ptr<OXMemberUIOfMeInfo> refreshLastMemberUIOfMe(long long myUid, bool& changed);

    std::string layoutDesc(int count) const;
    std::string description(int layoutCount);
    // Copy of the summary that description() refreshes.
    std::shared_ptr<VRLNetworkInfo> networkInfo() const;

    void setDelegate(std::weak_ptr<VRLMetrixDelegate> d);
    std::shared_ptr<VRLMetrixDelegate> delegate() const;
    long long uid() const { return uid_.load(std::memory_order_relaxed); }
    void setUid(long long u) { uid_.store(u, std::memory_order_relaxed); }

    // Written by the big-view computation, read from any thread.
    std::atomic<int> uiBigViewLevel{1};
    std::atomic<int> uiBigViewCount{0};
    std::atomic<float> uiBiggestRatio{0};
    std::atomic<int> uiBiggestVideoSize{0};
    std::atomic<float> uiBigViewShare{0};

    // Queue limits.
    static constexpr size_t kMaxDowns = 300;
    static constexpr size_t kMaxUps = 300;
    static constexpr size_t kMaxRelayPerformances = 300;
    static constexpr size_t kMaxRTTs = 100;
    static constexpr size_t kMaxNacks = 100;

private:
    template <typename T>
    static void appendBounded(std::deque<std::shared_ptr<T>>& q, std::shared_ptr<T> item, size_t limit);
    int uplinkLoss(int64_t firstWindow, int64_t laterWindow, int pathFilter);
    uint64_t uiOfMeHashOf(const OXMemberUIOfMeInfo& info) const;

    mutable vrl::RecursiveMutex mutex_;
    std::weak_ptr<VRLMetrixDelegate> delegate_ VRL_GUARDED_BY(mutex_);
    VRLNetworkInfo networkInfo_ VRL_GUARDED_BY(mutex_);
    std::deque<std::shared_ptr<VRLMetrixDataDown>> dataDowns_ VRL_GUARDED_BY(mutex_);
    std::deque<std::shared_ptr<VRLMetrixDataUp>> dataUps_ VRL_GUARDED_BY(mutex_);
    std::deque<std::shared_ptr<VRLMetrixDataRTT>> dataRTTs_ VRL_GUARDED_BY(mutex_);
    std::deque<std::shared_ptr<VRLMetrixDataRelayPerformance>> dataRelayPerformances_ VRL_GUARDED_BY(mutex_);
    std::deque<std::shared_ptr<VRLMetrixDataNack>> dataNacks_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLMetrixDataUILayout> lastLayout_ VRL_GUARDED_BY(mutex_);
    std::atomic<int> hitchhikeBytes_{0};
    std::atomic<int> hitchhikeSpace_{0};
    uint64_t uiOfMeHash_ VRL_GUARDED_BY(mutex_) = 0;
    std::shared_ptr<OXMemberUIOfMeInfo> uiOfMe_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLMetrixDataNetworkInfo> lastNetworkInfo_ VRL_GUARDED_BY(mutex_);
    std::atomic<long long> uid_{0};
};
