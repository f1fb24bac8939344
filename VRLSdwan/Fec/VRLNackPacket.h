#pragma once
// Body of a retransmission request: which FEC symbols of one frame the
// receiver already holds, so the sender re-sends only the others.
//
//   0  seqid       2  signed frame sequence id
//   2  tries       1  the receiver's attempt count (99: unusable request)
//   3  blockCount  1  bitmaps that follow; 0 asks for the whole frame
//   4  maps        8 per block, big-endian; bit e of bitmap b set: the
//                  receiver holds symbol (sbn b, esi e)

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VRLSdwan/Utils/shared_buffer.h"

struct VRLNackPacket {
    static constexpr size_t kHeaderSize = 4;
    static constexpr size_t kBitmapSize = 8;
    // Marks a request that failed to parse; receivers drop tries >= this.
    static constexpr uint8_t kInvalidTries = 99;
    static constexpr uint32_t kDescribableEsis = 64;

    int16_t seqid = 0;
    uint8_t tries = 0;
    uint8_t blockCount = 0;
    std::vector<uint64_t> maps;

    // Never fails outright: a payload shorter than the header, or one whose
    // length does not match its block count, gives a request with tries 99
    // and no bitmaps.
    static VRLNackPacket packetWithData(const shared_const_buffer& data);
    // Writes at most maps.size() bitmaps (and that count), so a request whose
    // count outruns its bitmaps is never sent with bytes it does not have.
    shared_const_buffer toData() const;

    bool isValid() const { return tries < kInvalidTries; }
    // Whether the sender should re-send symbol (sbn, esi): every symbol for a
    // whole-frame request; otherwise only symbols the bitmaps can describe
    // and mark missing. Blocks without a bitmap are not requested.
    bool requests(uint32_t sbn, uint32_t esi) const;
};
