// Fuzzes what a member parses from the network: the relay datagram, plain
// and scrambled, and the enciphered payload under a fixed key. A parsed
// datagram is encoded again and must parse back to the same fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "VRLSdwan/Crypto/RelayPayloadCipher.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"

namespace {

const uint8_t kKey[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                          7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

void check(bool ok) {
    if (!ok) abort();
}

void roundTrip(const VRLUdpMessage& m) {
    // Flags 0x1 and 0x2 are decided by the values when encoding.
    VRLUdpMessage copy = m;
    copy.flags = static_cast<uint16_t>(copy.flags & ~(VRLUdpMessageFlagExtra | VRLUdpMessageFlagDest));
    if (copy.dest != 0) copy.setFlag(VRLUdpMessageFlagDest);
    if (!copy.extra.empty()) copy.setFlag(VRLUdpMessageFlagExtra);
    const auto back = VRLUdpMessage::umsgWithObfuscatedData(copy.toObfucatedData());
    check(back != nullptr);
    check(back->tseq == m.tseq && back->tid == m.tid && back->sentTime == m.sentTime && back->type == m.type &&
          back->from == m.from && back->to == m.to && back->dest == m.dest && back->payload == m.payload &&
          back->extra == m.extra && back->reservedBits == m.reservedBits && back->flags == copy.flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const shared_const_buffer bytes(data, size);
    if (auto m = VRLUdpMessage::umsgWithData(bytes)) {
        check(m->encodedSize() <= size);
        roundTrip(*m);
    }
    if (auto m = VRLUdpMessage::umsgWithObfuscatedBytes(data, size)) roundTrip(*m);
    Corbalith::AES256Holder ctx;
    shared_const_buffer plain;
    if (Corbalith::RelayPayloadCipher::decipher(ctx, kKey, bytes, plain) == Corbalith::RelayPayloadCipher::Result::Ok)
        check(!plain.empty());
    return 0;
}
