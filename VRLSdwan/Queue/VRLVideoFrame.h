#pragma once
// A video frame under reassembly in a member's video receive queue.

#include "VRLSdwan/Queue/VRLFecFrame.h"

class VRLVideoFrame : public VRLFecFrame {
public:
    // Above this block count a frame is logged as unusual (and still taken).
    static constexpr uint8_t kManyBlocks = 100;

    bool isIFrame = false;

    // True when the packet was stored; duplicates, packets of another
    // header and block numbers beyond the frame's block count are refused.
    bool addPacket(const std::shared_ptr<VRLRaptorPacket>& packet);
};
