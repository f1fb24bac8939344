/*
 * Collects the packets of one frame and decides which are worth keeping and when there are enough
 * to decode. store runs each packet through admits, charges its cost, records its symbol id and
 * then lets checkComplete compare the block counts with their needs. The first packet stored fixes
 * the header and sizes the per-block tables that later packets are checked against.
 */
#include "VRLSdwan/Queue/VRLFecFrame.h"

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"

namespace {
// One bit per id in a uint64_t map; a shift by 64 or more would be undefined, so higher ids go to
// the set.
constexpr uint32_t kMappedEsis = 64;
uint32_t highKey(const VRLRaptorPacket& p) { return static_cast<uint32_t>(p.sbn) << 16 | p.esi; }
}  // namespace

uint32_t VRLFecFrame::sourceSymbolCount() const {
    return packets.empty() ? 0 : vrlq::sourceSymbols(packets.front()->ttsize, packets.front()->symSize);
}

bool VRLFecFrame::holds(const VRLRaptorPacket& p) const {
    if (p.esi < kMappedEsis) return p.sbn < symbolMaps.size() && ((symbolMaps[p.sbn] >> p.esi) & 1u);
    return highEsis_.count(highKey(p)) != 0;
}

VRLFecFrame::AddResult VRLFecFrame::admits(const VRLRaptorPacket& p) const {
    uint8_t blocks = p.blk_num;
    if (!packets.empty()) {
        const VRLRaptorPacket& first = *packets.front();
        if (p.ttsize != first.ttsize || p.symSize != first.symSize || p.blk_num != first.blk_num)
            return AddResult::kOtherTransfer;
        if (holds(p)) return AddResult::kDuplicate;
        blocks = blockCount;
    }
    // Must come before symbolCounts is indexed by sbn; it also refuses a first packet that
    // announces zero blocks.
    if (p.sbn >= blocks) return AddResult::kBadBlock;
    const uint32_t need = vrlq::blockNeed(vrlq::sourceSymbols(p.ttsize, p.symSize), blocks, p.sbn);
    const uint16_t held = packets.empty() ? 0 : symbolCounts[p.sbn];
    // A block needing 10 source symbols stops taking more once it holds 22.
    if (p.esi >= VRLRaptor::maxSymbolCount(need) || held >= 2 * need + kExtraSymbolsPerBlock)
        return AddResult::kBeyondBlock;
    return AddResult::kStored;
}

size_t VRLFecFrame::chargeFor(const VRLRaptorPacket& p) const {
    size_t n = VRLReceiveBudget::packetBytes(p) + (p.esi < kMappedEsis ? 0 : kHighEsiBytes);
    if (packets.empty()) n += kFrameBytes + size_t{p.blk_num} * kBlockBytes;
    return n;
}

VRLFecFrame::AddResult VRLFecFrame::store(const std::shared_ptr<VRLRaptorPacket>& packet) {
    // Refused packets, duplicates included, count as activity too.
    lastActivity = vrl::KitClock::wallMs();
    const AddResult r = admits(*packet);
    if (r != AddResult::kStored) return r;
    // Has to run before the packet is pushed, since chargeFor adds the frame's own cost only while
    // packets is empty.
    charge.add(chargeFor(*packet));
    if (packets.empty()) {
        blockCount = packet->blk_num;
        symbolCounts.assign(blockCount, 0);
        symbolMaps.assign(blockCount, 0);
    }
    packets.push_back(packet);
    ++symbolCounts[packet->sbn];
    if (packet->esi < kMappedEsis)
        symbolMaps[packet->sbn] |= uint64_t{1} << packet->esi;
    else
        highEsis_.insert(highKey(*packet));
    if (state == kCollecting) checkComplete(*packet);
    return AddResult::kStored;
}

void VRLFecFrame::checkComplete(const VRLRaptorPacket& p) {
    // Every packet has the first one's header, so its symbol size too.
    const uint32_t K = vrlq::sourceSymbols(p.ttsize, p.symSize);
    // Repair symbols count as much as source symbols, and one block short of its need keeps the
    // frame collecting.
    for (uint32_t b = 0; b < blockCount; ++b)
        if (symbolCounts[b] < vrlq::blockNeed(K, blockCount, b)) return;
    state = kComplete;
}
