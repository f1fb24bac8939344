#pragma once
// Network info (type 7, 8 bytes): summary of the reporting member's network.

#include "VRLSdwan/Metrix/VRLMetrixData.h"

class VRLMetrixDataNetworkInfo : public VRLMetrixData {
public:
    VRLMetrixDataNetworkInfo();
    ~VRLMetrixDataNetworkInfo() override;

    // An empty item keeps timestamp 0 and the "not measured" values.
    static std::shared_ptr<VRLMetrixDataNetworkInfo> init();
    static std::shared_ptr<VRLMetrixDataNetworkInfo> initWithData(const shared_const_buffer& data);
    shared_const_buffer toData() const override;

    uint8_t score = 255;
    int16_t bandwidthUp = -1;
    uint8_t lossRateUp = 255;
    uint8_t jitterBufferLoss = 255;

    static constexpr int kWireSize = 8;
};
