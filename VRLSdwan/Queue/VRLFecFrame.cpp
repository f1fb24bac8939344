#include "VRLSdwan/Queue/VRLFecFrame.h"

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"

namespace {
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

VRLFecFrame::AddResult VRLFecFrame::store(const std::shared_ptr<VRLRaptorPacket>& packet) {
    lastActivity = vrl::KitClock::wallMs();
    if (packets.empty()) {
        blockCount = packet->blk_num;
        symbolCounts.assign(blockCount, 0);
        symbolMaps.assign(blockCount, 0);
    } else if (holds(*packet)) {
        return AddResult::kDuplicate;
    }
    if (packet->sbn >= blockCount) return AddResult::kBadBlock;
    const uint32_t need =
        vrlq::blockNeed(vrlq::sourceSymbols(packet->ttsize, packet->symSize), blockCount, packet->sbn);
    if (packet->esi >= VRLRaptor::maxSymbolCount(need) ||
        symbolCounts[packet->sbn] >= 2 * need + kExtraSymbolsPerBlock)
        return AddResult::kBeyondBlock;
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
    const uint32_t K = vrlq::sourceSymbols(p.ttsize, p.symSize);
    for (uint32_t b = 0; b < blockCount; ++b)
        if (symbolCounts[b] < vrlq::blockNeed(K, blockCount, b)) return;
    const uint16_t size0 = packets.front()->symSize;
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i]->symSize == size0) continue;
        logMismatch(i);
        const size_t v = mismatchVictim(i);
        const auto victim = packets[v];
        packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(v));
        if (victim->sbn < blockCount) {
            --symbolCounts[victim->sbn];
            if (victim->esi < kMappedEsis)
                symbolMaps[victim->sbn] &= ~(uint64_t{1} << victim->esi);
            else
                highEsis_.erase(highKey(*victim));
        }
        return;
    }
    state = kComplete;
}
