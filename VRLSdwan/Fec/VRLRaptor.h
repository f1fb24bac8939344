#pragma once
// The FEC front end of the media queues: one frame in, its RaptorQ packets
// out (source symbols first, then repair symbols, block by block), and the
// packets of one frame back into the frame. Both ends of a call fix the same
// parameters: 32 source symbols per block, alignment 1, one sub-block, and
// the repair count rule of repairCount().

#include <cstdint>
#include <memory>
#include <vector>

#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLRaptor {
public:
    using PacketList = std::vector<std::shared_ptr<VRLRaptorPacket>>;

    // Kernel choice: 0 detect (once per process), 1 force AVX2, 2 force
    // SSSE3, 3 force the plain kernels; popcountFlag as the bitmask setting.
    // encode and decode detect on first use themselves.
    static void init_oblas(int type, int popcountFlag);

    // An empty list means failure: empty frame, frame of 2^24 bytes or more,
    // symbol size outside 1..65535, more than 255 x 32 source symbols.
    static PacketList encode(const shared_const_buffer& data, int symbolSize, int repairRate);
    // The frame, or shared_const_buffer::EMPTY() when some block cannot be
    // rebuilt. All packets must belong to one frame.
    static shared_const_buffer decode(const PacketList& packets);

    // Repair symbols sent for a block of K source symbols.
    static uint32_t repairCount(uint32_t K, int repairRate);
    // Symbols the encoder sends at most for a block of K source symbols (at
    // its highest repair rate): receivers refuse symbol ids from there on.
    static uint32_t maxSymbolCount(uint32_t K);
};
