#include "VRLSdwan/Queue/VRLAudioGroup.h"

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"

namespace {
// Beside a group object: its control block, its queue's entry and the
// allocations its vectors start with.
constexpr size_t kBesideTheObject = 128;
}  // namespace

// The charge of a group's bookkeeping covers all of that.
static_assert(sizeof(VRLAudioGroup) + kBesideTheObject <= VRLAudioGroup::kGroupBytes, "an audio group outgrew its charge");

bool VRLAudioGroup::sameTransfer(const VRLRaptorPacket& p) const {
    const VRLRaptorPacket& first = *packets.front();
    return p.ttsize == first.ttsize && p.symSize == first.symSize && p.blk_num == first.blk_num;
}

bool VRLAudioGroup::admits(const VRLRaptorPacket& packet) const {
    if (state == kDecoded) return false;
    const uint32_t kt = vrlq::sourceSymbols(packet.ttsize, packet.symSize);
    if (packets.empty()) {
        if (kt > kMaxSourceSymbols) return false;
    } else if (!sameTransfer(packet)) {
        return false;
    }
    // The parser keeps sbn below the header's block count, which equals the first one's.
    const uint32_t need = vrlq::blockNeed(kt, packet.blk_num, packet.sbn);
    const uint16_t held = packets.empty() ? 0 : blockSymbols_[packet.sbn];
    if (packet.esi >= VRLRaptor::maxSymbolCount(need) || held >= 2 * need + kExtraSymbolsPerBlock) return false;
    for (const auto& p : packets)
        if (p->sbn == packet.sbn && p->esi == packet.esi) return false;
    return true;
}

size_t VRLAudioGroup::chargeFor(const VRLRaptorPacket& packet) const {
    const size_t n = VRLReceiveBudget::packetBytes(packet);
    return packets.empty() ? n + kGroupBytes + size_t{packet.blk_num} * kBlockBytes : n;
}

bool VRLAudioGroup::addPacket(std::shared_ptr<VRLRaptorPacket> packet) {
    if (!admits(*packet)) return false;
    charge.add(chargeFor(*packet));
    if (packets.empty()) blockSymbols_.assign(packet->blk_num, 0);
    const uint32_t kt = vrlq::sourceSymbols(packet->ttsize, packet->symSize);
    ++blockSymbols_[packet->sbn];
    packets.push_back(std::move(packet));
    if (state != kCollecting) return true;
    for (uint32_t b = 0; b < blockSymbols_.size(); ++b)
        if (blockSymbols_[b] < vrlq::blockNeed(kt, static_cast<uint32_t>(blockSymbols_.size()), b)) return true;
    state = kDecodable;
    return true;
}
