#pragma once
// Downlink report (type 1): what the reporting member received from the
// others during its last measuring window, per relay path.

#include <vector>

#include "VRLSdwan/Metrix/VRLMetrixData.h"

class VRLMetrixDataDown : public VRLMetrixData {
public:
    VRLMetrixDataDown();
    ~VRLMetrixDataDown() override;

    static std::shared_ptr<VRLMetrixDataDown> init();
    static std::shared_ptr<VRLMetrixDataDown> initWithData(const shared_const_buffer& data);
    shared_const_buffer toData() const override;

    void setRelayCount(int n);
    int relayCount() const { return static_cast<int>(expected.size()); }
    // Loss percent over all paths, -1 when nothing was expected.
    int16_t lossrate() const;
    int16_t lossrateOfRelay(unsigned char index) const;

    int32_t bytes = 0;
    int16_t duration = 0;
    int32_t bandwidth = 0;
    int8_t jitter = 0;
    std::vector<int16_t> expected;
    std::vector<int16_t> received;

    static constexpr int kFixedSize = 14;
    static constexpr int kPerPathSize = 4;
};
