#pragma once
// Send side of a session's audio: collects four consecutive encoded frames
// with their frame contexts and lays them out as one FEC transfer in which
// every frame fills exactly one source symbol. Slot i of T bytes holds
//
//   0  2  bits 15-12 the high nibble of context byte 0, bits 11-0 length L
//   2  2  context bytes 1 and 2
//   4  L  the frame
//      .  filler: the next bytes of the metrics' hitchhike block, then zeros
//
// so the metrics ride in the room the shorter frames leave.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLMetrix;

class VRLAudioQueueOut {
public:
    static constexpr int kGroupSize = 4;
    static constexpr size_t kSlotHeader = 4;
    // The length field has 12 bits.
    static constexpr size_t kMaxFrameLength = 0x0FFF;
    static constexpr int64_t kSlowCallMs = 10;
    // Above this bitrate-exceeded ratio the group goes with the least repair,
    // unless the audio bitrate is at least kRepairAudioBitrate.
    static constexpr float kRepairExceededRatio = 1.2f;
    static constexpr int kRepairAudioBitrate = 60;

    VRLAudioQueueOut();

    // Written by the session right after construction.
    void setMetrix(std::shared_ptr<VRLMetrix> m);

    // Empty while collecting (or when a frame is refused); the serialised
    // packets of the group once four frames are in.
    std::vector<shared_const_buffer> groupAndRaptorAudioData(const shared_const_buffer& frame,
                                                             const shared_const_buffer& context, short seq);

    const int groupSize = kGroupSize;

private:
    void resetGroup() VRL_REQUIRES(mutex_);
    std::vector<shared_const_buffer> encodeGroup(int64_t start) VRL_REQUIRES(mutex_);

    vrl::Mutex mutex_;  // the engine calls from one thread at a time; this keeps a thread change safe
    std::shared_ptr<VRLMetrix> metrix_ VRL_GUARDED_BY(mutex_);
    std::vector<shared_const_buffer> frames_ VRL_GUARDED_BY(mutex_);
    std::vector<shared_const_buffer> contexts_ VRL_GUARDED_BY(mutex_);
    int16_t firstSeq_ VRL_GUARDED_BY(mutex_) = 0;
};
