#include "VRLSdwan/Queue/VRLVideoFrame.h"

#include "VRLSdwan/Queue/VRLDataFrame.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {
// Beside a frame object: its control block, its queue's entry and the
// allocations its vectors start with.
constexpr size_t kBesideTheObject = 128;
}  // namespace

// The charge of a frame's bookkeeping covers all of that.
static_assert(sizeof(VRLVideoFrame) + kBesideTheObject <= VRLFecFrame::kFrameBytes, "a video frame outgrew its charge");
static_assert(sizeof(VRLDataFrame) + kBesideTheObject <= VRLFecFrame::kFrameBytes, "a data frame outgrew its charge");

bool VRLVideoFrame::addPacket(const std::shared_ptr<VRLRaptorPacket>& packet) {
    if (packets.empty() && packet->blk_num > kManyBlocks)
        VRL_LOG_SAMPLED(VRL_LOGI, "Too many blocks for video from %lld. %s", uid, packet->headToStr().c_str());
    switch (store(packet)) {
    case AddResult::kStored:
        return true;
    case AddResult::kBadBlock:
        VRL_LOG_SAMPLED(VRL_LOGE, "bad packet for video from %lld. block_num :%d. pkt:%s", uid, blockCount, packet->headToStr().c_str());
        return false;
    case AddResult::kDuplicate:
    case AddResult::kBeyondBlock:
    case AddResult::kOtherTransfer:
        break;
    }
    return false;
}
