#pragma once
// The 3-byte header that travels beside every data frame: the frame type in
// byte 0 (its low 8 bits) and a sequence id in bytes 1-2, big-endian.
// Senders set only the type; the engine numbers frames for the transport
// separately.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLDataFrameContext {
public:
    // Frame types of the data channel.
    enum : int32_t {
        kTypeWhiteboard = 1,
        kTypeVideoTransform = 2,
        kTypeMessage = 100,
        kTypeAppCommand = 200,
        kTypeAppData = 201,
    };
    static constexpr size_t kWireSize = 3;

    VRLDataFrameContext() = default;
    explicit VRLDataFrameContext(int32_t type, int16_t seq = 0) : frameType(type), seqId(seq) {}

    // A context for exactly kWireSize bytes; otherwise empty, after a warning.
    static std::shared_ptr<VRLDataFrameContext> initWithData(const shared_const_buffer& data);
    shared_const_buffer toData() const;

    int32_t frameType = 0;
    int16_t seqId = 0;
};
