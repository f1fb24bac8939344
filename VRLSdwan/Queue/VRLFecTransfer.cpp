/*
 * Packs a context and a frame into one transfer, and edits a retransmission request so that blocks
 * already received with symbols to spare are not sent again.
 */
#include "VRLSdwan/Queue/VRLFecTransfer.h"

#include <algorithm>
#include <cstring>

#include "VRLSdwan/Fec/VRLNackPacket.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"

namespace vrlq {

shared_const_buffer buildTransfer(const shared_const_buffer& context, const shared_const_buffer& frame) {
    shared_buffer out(2 + context.size() + frame.size());
    writeBE16(out.data(), static_cast<uint16_t>(context.size()));
    // An empty buffer is skipped because its pointer may be null, which memcpy does not allow even
    // for zero bytes.
    if (!context.empty()) std::memcpy(out.data() + 2, context.bytes(), context.size());
    if (!frame.empty()) std::memcpy(out.data() + 2 + context.size(), frame.bytes(), frame.size());
    return shared_const_buffer(out);
}

int bitCount(uint64_t v) { return __builtin_popcountll(v); }

std::vector<size_t> markCompleteBlocks(VRLNackPacket& nack, uint32_t kt, uint32_t blocks) {
    std::vector<size_t> marked;
    if (nack.blockCount == 0 || blocks == 0) return marked;
    // The 2 is the margin beyond a block's own need. With kt 10 and 4 blocks on both sides, base
    // is 4 and rem 2, so blocks 0 and 1 need 5 bits set and blocks 2 and 3 need 4.
    const int base = static_cast<int>(kt / blocks) + 2;
    const uint32_t rem = kt % nack.blockCount;
    const size_t n = std::min<size_t>(nack.blockCount, nack.maps.size());
    for (size_t b = 0; b < n; ++b) {
        const int need = b < rem ? base + 1 : base;
        if (bitCount(nack.maps[b]) >= need) {
            nack.maps[b] = ~uint64_t{0};
            marked.push_back(b);
        }
    }
    return marked;
}

}  // namespace vrlq
