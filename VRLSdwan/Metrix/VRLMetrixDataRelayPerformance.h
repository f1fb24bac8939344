#pragma once
// Relay performance (type 3): how much later the target member's messages
// arrive at the reporting member over each path than over its fastest path.

#include <vector>

#include "VRLSdwan/Metrix/VRLMetrixData.h"

class VRLMetrixDataRelayPerformance : public VRLMetrixData {
public:
    VRLMetrixDataRelayPerformance();
    ~VRLMetrixDataRelayPerformance() override;

    static std::shared_ptr<VRLMetrixDataRelayPerformance> init();
    static std::shared_ptr<VRLMetrixDataRelayPerformance> initWithData(const shared_const_buffer& data);
    shared_const_buffer toData() const override;
    void setRelayCount(int n);

    int64_t targetUid = 0;
    std::vector<int16_t> values;

    // Markers in values: the path carried others' messages but none of the
    // target's, or carried nothing in the window.
    static constexpr int16_t kSilent = 32766;
    static constexpr int16_t kIdle = 32767;
    static constexpr int kFixedSize = 11;
};
