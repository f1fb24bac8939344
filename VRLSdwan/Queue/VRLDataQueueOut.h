#pragma once
// Send side of the data channel. Broadcast and unicast frames live in two
// separate histories (up to 6000 frames each; frames 120 s (broadcast) or
// 240 s (unicast) older than the newest leave as new ones come). Each
// member's requests for a frame are answered with a back-off that grows four
// times per answer to that member; from the eighth answer on the whole frame
// is re-sent, and only now and then.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Fec/VRLNackPacket.h"
#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLRequesterAnswers.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLMetrix;

struct VRLDataFrameOut {
    int16_t seq = 0;
    std::vector<std::shared_ptr<VRLRaptorPacket>> packets;
    int64_t sentTime = 0;
    // When the frame was sent or last answered to anyone (its age in the history).
    int64_t lastTime = 0;
    VRLRequesterAnswers answers;
};

class VRLDataQueueOut {
public:
    static constexpr int kMaxSymbolSize = 1024;
    static constexpr size_t kHistory = 6000;
    static constexpr int64_t kMaxAgeBroadcastMs = 120000;
    static constexpr int64_t kMaxAgeUnicastMs = 240000;
    static constexpr size_t kTinyTransfer = 240;
    static constexpr size_t kSmallTransfer = 419;
    static constexpr int kWholeFrameTries = 8;
    static constexpr int kMaxTries = 10;
    static constexpr uint32_t kRareAnswerOdds = 10;
    static constexpr int kRttMinMs = 50;
    static constexpr int kRttMaxMs = 200;
    static constexpr int kLongWaitFactor = 128;
    static constexpr int kGrowingSteps = 3;

    VRLDataQueueOut() = default;
    void setMetrix(std::shared_ptr<VRLMetrix> m);

    std::vector<shared_const_buffer> raptorData(const shared_const_buffer& frame, const shared_const_buffer& context,
                                                short seq, bool unicast);
    std::vector<shared_const_buffer> processDataNack(VRLNackPacket& nack, long long from, bool unicast);

    static void layout(size_t L, int& K, int& T);
    // Wait before answer number tries + 1, for a round-trip base r.
    static int64_t backoffMs(int tries, int r);

    const int maxSymbolSize = kMaxSymbolSize;

private:
    struct Form {
        std::deque<int16_t> order;
        std::unordered_map<int16_t, std::shared_ptr<VRLDataFrameOut>> history;
    };
    void dropOldest(Form& f) VRL_REQUIRES(lock_);

    mutable vrl::RecursiveMutex lock_;
    std::shared_ptr<VRLMetrix> metrix_ VRL_GUARDED_BY(lock_);
    Form broadcast_ VRL_GUARDED_BY(lock_);
    Form unicast_ VRL_GUARDED_BY(lock_);
};
