#include "VRLSdwan/Queue/VRLAudioGroup.h"

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"

bool VRLAudioGroup::addPacket(std::shared_ptr<VRLRaptorPacket> packet) {
    if (state == kDecoded) return false;
    const uint32_t kt = vrlq::sourceSymbols(packet->ttsize, packet->symSize);
    if (kt > kMaxSourceSymbols || packet->esi >= VRLRaptor::maxSymbolCount(kt)) return false;
    for (const auto& p : packets)
        if (p->sbn == packet->sbn && p->esi == packet->esi) return false;
    packets.push_back(std::move(packet));
    if (packets.size() >= kt && state == kCollecting) state = kDecodable;
    return true;
}
