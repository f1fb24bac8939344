#pragma once
// Round-trip times (type 4): the reporting member's RTT to each relay path.

#include <vector>

#include "VRLSdwan/Metrix/VRLMetrixData.h"

class VRLMetrixDataRTT : public VRLMetrixData {
public:
    VRLMetrixDataRTT();
    ~VRLMetrixDataRTT() override;

    static std::shared_ptr<VRLMetrixDataRTT> init();
    static std::shared_ptr<VRLMetrixDataRTT> initWithData(const shared_const_buffer& data);
    shared_const_buffer toData() const override;
    void setRelayCount(int n);

    std::vector<int16_t> rtts;  // -1 where no report gave a value

    static constexpr int kFixedSize = 3;
};
