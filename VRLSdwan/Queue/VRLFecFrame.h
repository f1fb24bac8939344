#pragma once
// One frame under reassembly on the receive side of video and data: the
// packets held, and per source block how many symbols and which symbol ids
// (below 64) are held. A frame is complete once every block holds its share
// of source symbols.
//
// The sender picks the header, so a frame takes only packets whose header
// (transfer size, symbol size, block count) equals its first packet's, a
// block keeps only symbol ids the encoder can produce for its size, and at
// most twice its source symbols plus a little (decoding needs its source
// count; a few more cover bad symbols). What the frame holds is charged to
// its queue's byte budget until the frame goes: its packets and its own
// bookkeeping, since a sender that makes many frames of one small symbol
// each costs the frames, not the symbols.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLReceiveBudget.h"

class VRLFecFrame {
public:
    enum State : int { kCollecting = 0, kComplete = 1 };
    enum class AddResult { kStored, kDuplicate, kBadBlock, kBeyondBlock, kOtherTransfer };
    // Symbols a block keeps beyond twice its source symbols.
    static constexpr uint32_t kExtraSymbolsPerBlock = 2;
    // What a frame costs beside its packets: the object with its control
    // block, its queue's entry and the allocator's share of each.
    static constexpr size_t kFrameBytes = 384;
    // Per block: its symbol count and its map of symbol ids.
    static constexpr size_t kBlockBytes = sizeof(uint16_t) + sizeof(uint64_t);
    // Per held symbol id above the mapped ones: its entry in the set.
    static constexpr size_t kHighEsiBytes = 48;

    virtual ~VRLFecFrame() = default;

    int16_t seq = 0;
    std::vector<std::shared_ptr<VRLRaptorPacket>> packets;
    uint8_t blockCount = 0;
    std::vector<uint16_t> symbolCounts;
    std::vector<uint64_t> symbolMaps;
    int state = kCollecting;
    uint8_t nackTries = 0;
    int64_t lastActivity = 0;
    long long uid = 0;
    // Bytes held, on the queue's account.
    VRLReceiveBudget::Charge charge;

    // Source-symbol count of the frame's transfer, from its first packet.
    uint32_t sourceSymbolCount() const;
    // What store() would do with the packet (kStored: it would take it).
    AddResult admits(const VRLRaptorPacket& p) const;
    // What storing the packet would add to the frame's charge (with the
    // first packet, the frame's own bookkeeping).
    size_t chargeFor(const VRLRaptorPacket& p) const;

protected:
    AddResult store(const std::shared_ptr<VRLRaptorPacket>& packet);

private:
    bool holds(const VRLRaptorPacket& p) const;
    void checkComplete(const VRLRaptorPacket& p);
    // Keys (sbn << 16 | esi) of held symbols with ids of 64 and above.
    std::unordered_set<uint32_t> highEsis_;
};
