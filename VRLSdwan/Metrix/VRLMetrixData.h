#pragma once
// Base of the metric items that members and relays exchange. Each kind has a
// factory that builds an empty item, a parser from bytes and toData() that
// writes the fixed big-endian wire form.

#include <cstdint>
#include <memory>

#include "VRLSdwan/Utils/shared_buffer.h"

enum VRLMetrixDataType : int32_t {
    VRLMetrixDataTypeNone = 0,  // in a block of items: start of padding
    VRLMetrixDataTypeDown = 1,
    VRLMetrixDataTypeUp = 2,
    VRLMetrixDataTypeRelayPerformance = 3,
    VRLMetrixDataTypeRTT = 4,
    VRLMetrixDataTypeUILayout = 5,
    VRLMetrixDataTypeUILayoutExtra = 6,
    VRLMetrixDataTypeNetworkInfo = 7,
    VRLMetrixDataTypeDevice = 900,
    VRLMetrixDataTypeNack = 901,
};

class VRLMetrixData {
public:
    explicit VRLMetrixData(int32_t itemType);
    virtual ~VRLMetrixData();
    // The wire form; the base has none and logs a bug.
    virtual shared_const_buffer toData() const;

    int32_t type;
    int64_t timestamp;  // server-aligned ms of creation or parsing

    // Size of the 3-byte header (type, 16-bit length) of the in-band items.
    static constexpr int kHeaderSize = 3;
};
