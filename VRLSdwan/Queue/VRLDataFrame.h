#pragma once
// A data frame under reassembly in a member's data receive queue, or the
// placeholder of a broadcast frame that never arrived.

#include "VRLSdwan/Queue/VRLFecFrame.h"

class VRLDataFrame : public VRLFecFrame {
public:
    bool addPacket(const std::shared_ptr<VRLRaptorPacket>& packet) { return store(packet) == AddResult::kStored; }
};
