/*
 * Both factories return null whatever the input, so callers must check the pointer; only direct
 * construction gives an item, and its wire form is an empty buffer.
 */
#pragma once
// Device record (type 900): reserved; it is never produced nor sent.

#include "VRLSdwan/Metrix/VRLMetrixData.h"

class VRLMetrixDataDevice : public VRLMetrixData {
public:
    VRLMetrixDataDevice() : VRLMetrixData(VRLMetrixDataTypeDevice) {}
    ~VRLMetrixDataDevice() override = default;

    static std::shared_ptr<VRLMetrixDataDevice> init() { return nullptr; }
    static std::shared_ptr<VRLMetrixDataDevice> initWithData(const shared_const_buffer&) { return nullptr; }
    shared_const_buffer toData() const override { return shared_const_buffer::EMPTY(); }
};
