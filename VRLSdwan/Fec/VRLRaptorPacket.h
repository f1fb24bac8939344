#pragma once
// One FEC symbol on the wire: an 11-byte big-endian header followed by the
// symbol's T bytes.
//
//   0  seqid    2  signed frame sequence id
//   2  ttsize   3  transfer length F
//   5  symSize  2  symbol size T
//   7  blk_num  1  source blocks Z
//   8  sbn      1  source block number
//   9  esi      2  encoding symbol id (source ids below K, then repair ids)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLRaptorPacket {
public:
    static constexpr size_t kHeaderSize = 11;
    // The kit cuts frames into blocks of at most this many source symbols.
    static constexpr uint32_t kSymbolsPerBlock = 32;
    static constexpr uint32_t kMaxBlocks = 255;
    static constexpr uint32_t kMaxTransferSize = (1u << 24) - 1;

    int16_t seqid = 0;
    uint32_t ttsize = 0;
    uint16_t symSize = 0;
    uint8_t blk_num = 0;
    uint8_t sbn = 0;
    uint16_t esi = 0;
    shared_buffer data;

    VRLRaptorPacket() = default;

    // Parses one received payload. Null when the bytes are not a packet the
    // kit can use: shorter than the header, a length other than header plus
    // symbol size, symbol size 0, transfer size 0, block count 0, a block
    // number outside the block count, or a block layout no encoder of the kit
    // makes (more blocks than source symbols, or more than 255 x 32 symbols).
    static std::shared_ptr<VRLRaptorPacket> packetWithData(const shared_const_buffer& bytes);
    bool initWithData(const shared_const_buffer& bytes);

    shared_const_buffer toData() const;
    // Whether esi is one of block sbn's source symbols, from the header
    // alone; false for a header that describes no transfer.
    bool isSourceSymbol() const;
    std::string headToStr() const;
};
