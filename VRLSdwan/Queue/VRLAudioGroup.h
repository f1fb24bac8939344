#pragma once
// The received packets of one audio group (four frames sent as one transfer).
//
// The sender picks the header, so a group takes only packets whose header
// equals its first packet's, keeps per block only symbol ids the encoder can
// produce and at most twice the block's source symbols plus a little (as
// video and data frames do), and becomes decodable only once every block
// holds its share: a group one of whose blocks never fills costs no decode.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLReceiveBudget.h"

class VRLAudioGroup {
public:
    enum State : int { kCollecting = 0, kDecodable = 1, kDecoded = 2 };
    // A group carries four frames, one per source symbol; a header naming
    // more source symbols than this is no audio group (the sender picks it,
    // and every symbol beyond would cost a decode of the whole transfer).
    static constexpr uint32_t kMaxSourceSymbols = 8;
    // Symbols a block keeps beyond twice its source symbols.
    static constexpr uint32_t kExtraSymbolsPerBlock = 2;
    // What a group costs beside its packets (charged with its first one):
    // the object with its control block, its queue's entry and the
    // allocator's share of each.
    static constexpr size_t kGroupBytes = 256;
    // Per block: its symbol count.
    static constexpr size_t kBlockBytes = sizeof(uint16_t);

    // False for a packet whose header differs from the first one's, a
    // duplicate (same block and symbol id), a symbol the encoder would not
    // produce for its block, a block that holds all it may, or once decoded.
    bool addPacket(std::shared_ptr<VRLRaptorPacket> packet);
    // Whether addPacket would take the packet.
    bool admits(const VRLRaptorPacket& packet) const;
    // What taking the packet would add to the group's charge.
    size_t chargeFor(const VRLRaptorPacket& packet) const;
    bool wasDelivered(uint32_t esi) const { return esi < 64 && (delivered >> esi) & 1u; }
    void markDelivered(uint32_t esi) {
        if (esi < 64) delivered |= uint64_t{1} << esi;
    }

    int16_t seq = 0;
    std::vector<std::shared_ptr<VRLRaptorPacket>> packets;
    int state = kCollecting;
    // Bit i: the frame of source symbol i was handed over on arrival. Wider
    // than a group needs, so a peer's odd symbol ids cannot shift past it.
    uint64_t delivered = 0;
    // Bytes held, on the queue's account.
    VRLReceiveBudget::Charge charge;

private:
    bool sameTransfer(const VRLRaptorPacket& p) const;
    // Symbols held per source block of the first header.
    std::vector<uint16_t> blockSymbols_;
};
