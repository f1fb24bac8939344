#pragma once
// Retransmission event (type 901): kept in this member's own history only,
// never written out.

#include "VRLSdwan/Metrix/VRLMetrixData.h"

class VRLMetrixDataNack : public VRLMetrixData {
public:
    VRLMetrixDataNack() : VRLMetrixData(VRLMetrixDataTypeNack) {}
    ~VRLMetrixDataNack() override = default;

    static std::shared_ptr<VRLMetrixDataNack> init() { return std::make_shared<VRLMetrixDataNack>(); }
    shared_const_buffer toData() const override { return shared_const_buffer::EMPTY(); }

    static constexpr uint8_t kAskedByMe = 1;
    static constexpr uint8_t kAskedOfMe = 2;

    uint8_t kind = 0;
    int64_t peerUid = 0;
    uint16_t frameSeq = 0;
    uint8_t tries = 0;
    int32_t bytesAnswered = 0;
};
