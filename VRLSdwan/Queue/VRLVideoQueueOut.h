#pragma once
// Send side of one video stream (main or thumbnail): one frame becomes one
// FEC transfer (2-byte context length, context, frame). The packets of the
// last 120 frames stay at hand to answer retransmission requests, at most
// three times per frame (four for a key frame) and requesting member, paced
// by the round-trip time and only within 2.5 s of the frame or of the last
// answer to that member.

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

struct VRLVideoFrameOut {
    bool isIFrame = false;
    int16_t seq = 0;
    std::vector<std::shared_ptr<VRLRaptorPacket>> packets;
    int64_t sentTime = 0;
    VRLRequesterAnswers answers;
};

class VRLVideoQueueOut {
public:
    static constexpr int kMaxSymbolSize = 1024;
    static constexpr size_t kHistory = 120;
    static constexpr size_t kSmallTransfer = 419;
    static constexpr int kSmallSymbols = 3;
    static constexpr int kMinSymbols = 4;
    static constexpr int kMaxAnswersDelta = 2;  // answered while tries is at most this
    static constexpr int kMaxAnswersKey = 3;
    static constexpr int kPaceMinMs = 40;
    static constexpr int kPaceMaxMs = 100;
    static constexpr int kPaceMaxLowEndMs = 200;
    static constexpr int kPaceStepMs = 50;
    static constexpr int64_t kMaxAgeMs = 2500;
    static constexpr int64_t kMaxAgeKeyMs = 2501;

    VRLVideoQueueOut() = default;
    void setMetrix(std::shared_ptr<VRLMetrix> m);

    // The frame's serialised packets in encoder order; empty when the encoder
    // made none or the frame context is empty (refused with a log).
    std::vector<shared_const_buffer> raptorVideoData(const shared_const_buffer& frame,
                                                     const shared_const_buffer& context, short seq, bool isIFrame);
    // Packets to re-send for a request (possibly none); isIFrame receives the
    // frame's kind when answered.
    std::vector<shared_const_buffer> processNack(VRLNackPacket& nack, bool& isIFrame, long long from);

    // Source symbols and symbol size the queue uses for a transfer of L bytes.
    static void layout(size_t L, int& K, int& T);

    const int maxSymbolSize = kMaxSymbolSize;

private:
    std::shared_ptr<VRLMetrix> metrix() const;

    mutable vrl::RecursiveMutex lock_;
    std::shared_ptr<VRLMetrix> metrix_ VRL_GUARDED_BY(lock_);
    std::deque<int16_t> order_ VRL_GUARDED_BY(lock_);
    std::unordered_map<int16_t, std::shared_ptr<VRLVideoFrameOut>> history_ VRL_GUARDED_BY(lock_);
};
