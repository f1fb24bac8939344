/*
 * Packs a frame type and sequence id into the 3-byte header and reads them back, with the byte
 * order spelled out so it does not depend on the host.
 */
#include "VRLKit/Data/VRLDataFrameContext.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

std::shared_ptr<VRLDataFrameContext> VRLDataFrameContext::initWithData(const shared_const_buffer& data) {
    if (data.size() != kWireSize) {
        VRL_LOG_SAMPLED(VRL_LOGW, "data context data size %d is not correct.", static_cast<int>(data.size()));
        return nullptr;
    }
    const uint8_t* b = data.bytes();
    auto ctx = std::make_shared<VRLDataFrameContext>();
    ctx->frameType = b[0];
    // Ids from 0x8000 up come out negative: bytes FF FE give -2.
    ctx->seqId = static_cast<int16_t>(static_cast<uint16_t>((b[1] << 8) | b[2]));
    return ctx;
}

shared_const_buffer VRLDataFrameContext::toData() const {
    const auto seq = static_cast<uint16_t>(seqId);
    // A type above 255 loses its upper bits here: 257 goes out as 1.
    const uint8_t wire[kWireSize] = {static_cast<uint8_t>(frameType & 0xFF), static_cast<uint8_t>(seq >> 8),
                                     static_cast<uint8_t>(seq & 0xFF)};
    return shared_const_buffer(wire, sizeof wire);
}
