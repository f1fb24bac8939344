// libFuzzer target for the two parsers of outside bytes (the FEC packet and
// the retransmission request) and the decoder behind the packet parser.
// Built by the asan preset (clang, AddressSanitizer, UBSan); fuzz/run.sh runs it.
//
// Input: byte 0 picks the target; the rest is the payload. For the decoder,
// the payload is cut into packets at a length prefix of one byte each.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "VRLSdwan/Fec/VRLNackPacket.h"
#include "VRLSdwan/Fec/VRLRaptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0] % 3;
    const shared_const_buffer payload(data + 1, size - 1);
    if (which == 0) {
        if (auto p = VRLRaptorPacket::packetWithData(payload)) {
            if (p->toData() != payload) __builtin_trap();
            (void)p->isSourceSymbol();
            (void)p->headToStr();
        }
    } else if (which == 1) {
        const VRLNackPacket n = VRLNackPacket::packetWithData(payload);
        if (n.maps.size() > n.blockCount) __builtin_trap();
        (void)n.toData();
        (void)n.requests(0, 1);
    } else {
        VRLRaptor::PacketList packets;
        size_t at = 1;
        while (at < size) {
            const size_t len = data[at++];
            const size_t take = len < size - at ? len : size - at;
            if (auto p = VRLRaptorPacket::packetWithData(shared_const_buffer(data + at, take))) packets.push_back(p);
            at += take;
        }
        if (!packets.empty()) {
            const shared_const_buffer out = VRLRaptor::decode(packets);
            if (!out.empty() && out.size() != packets.front()->ttsize) __builtin_trap();
        }
    }
    return 0;
}
