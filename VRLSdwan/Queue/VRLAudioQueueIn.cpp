/*
 * Turns one sender's audio packets into frames for the delegate, with each payload handled on the
 * strand. A parsed packet is placed in the group with its sequence number, and groups_ stays
 * ordered from oldest to newest. A source symbol's frame is handed over on arrival; once the group
 * holds enough symbols, a decode supplies the frames that did not arrive. The groups charge their
 * bytes to one shared account, and older groups are dropped when a new packet would not fit. Bytes
 * left over behind the frames of a decoded group go to the metrix object.
 */
#include "VRLSdwan/Queue/VRLAudioQueueIn.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {
constexpr uint16_t kExtensionBit = 0x8000;
constexpr uint16_t kLengthMask = 0x0FFF;
constexpr uint8_t kFlagNibble = 0xF0;
}  // namespace

VRLAudioQueueIn::VRLAudioQueueIn(std::shared_ptr<VRLMetrix> metrix, long long uid,
                                 std::shared_ptr<VRLAudioQueueInDelegate> delegate, boost::asio::io_context& ctx,
                                 std::shared_ptr<VRLReceiveBudget> budget)
    : metrix_(std::move(metrix)),
      uid_(uid),
      delegate_(std::move(delegate)),
      account_(std::make_shared<VRLReceiveBudget::Account>(std::move(budget), uid, kMaxHeldBytes)),
      strand_(boost::asio::make_strand(ctx)) {}

// The handler holds a shared pointer, so the queue outlives payloads still waiting on the strand.
void VRLAudioQueueIn::postAudioPayload(const shared_const_buffer& payload) {
    boost::asio::post(strand_, [self = shared_from_this(), payload] { self->processAudioPayload(payload); });
}

// The first 16 bits hold four flag bits and a 12-bit length: 0x9050 gives flags 0x90 and length
// 80. Its top bit is set, so two more context bytes follow. Returns false when the header or the
// stated length runs past n; the header checks come first, so n - slot.header cannot wrap.
bool VRLAudioQueueIn::readSlot(const uint8_t* p, size_t n, Slot& slot) {
    if (n < kShortHeader) return false;
    const uint16_t w = vrlq::readBE16(p);
    const uint8_t c0 = static_cast<uint8_t>((w >> 8) & kFlagNibble);
    slot.length = static_cast<uint16_t>(w & kLengthMask);
    if (w & kExtensionBit) {
        if (n < kFullHeader) return false;
        const uint8_t ctx[3] = {c0, p[2], p[3]};
        slot.header = kFullHeader;
        slot.context = shared_const_buffer(ctx, sizeof ctx);
    } else {
        slot.header = kShortHeader;
        slot.context = shared_const_buffer(&c0, 1);
    }
    return slot.length <= n - slot.header;
}

std::shared_ptr<VRLAudioGroup> VRLAudioQueueIn::placePacket(const std::shared_ptr<VRLRaptorPacket>& packet) {
    // Newest first: the first group not newer than the packet.
    auto it = groups_.end();
    // Walking from the back is short for packets that arrive nearly in order.
    while (it != groups_.begin()) {
        auto prev = std::prev(it);
        const int d = vrlq::seqDiff(packet->seqid, (*prev)->seq);
        if (d == 0) {
            const auto group = *prev;
            // Admission is checked before room is made, so a duplicate or mismatched packet never
            // costs another group its place. The local shared pointer keeps this group valid while
            // makeRoom erases others.
            if (!group->admits(*packet) || !makeRoom(group->chargeFor(*packet), *group)) return nullptr;
            return group->addPacket(packet) ? group : nullptr;
        }
        if (d > 0) break;
        it = prev;
    }
    // A packet older than all groups in a full queue would be the first to be dropped again, so it
    // is refused.
    if (it == groups_.begin() && groups_.size() >= kMaxGroups) return nullptr;
    auto group = std::make_shared<VRLAudioGroup>();
    group->seq = packet->seqid;
    // The account must be attached before addPacket charges the first packet.
    group->charge.attach(account_);
    // A packet no group can take opens none, so it cannot push out a group
    // that still collects.
    if (!group->admits(*packet)) return nullptr;
    // Room made for it may take groups before its place.
    const int16_t seq = packet->seqid;
    if (!makeRoom(group->chargeFor(*packet), *group)) return nullptr;
    group->addPacket(packet);
    // makeRoom may have erased groups and invalidated the iterator, so the place is searched
    // again.
    it = groups_.end();
    while (it != groups_.begin() && vrlq::seqDiff(seq, (*std::prev(it))->seq) < 0) --it;
    groups_.insert(it, group);
    if (groups_.size() > kMaxGroups) groups_.pop_front();
    return group;
}

// Drops groups from the oldest on until n bytes fit, sparing keep. Each turn erases a group or
// returns false, so the loop ends; groups erased before a false return stay gone.
bool VRLAudioQueueIn::makeRoom(size_t n, const VRLAudioGroup& keep) {
    while (!account_->fits(n)) {
        const auto it =
            std::find_if(groups_.begin(), groups_.end(), [&keep](const auto& g) { return g.get() != &keep; });
        if (it == groups_.end()) return false;
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld audio over its budget: group seq:%d dropped, %zu bytes held", uid_,
                        (*it)->seq, account_->held());
        groups_.erase(it);
    }
    return true;
}

void VRLAudioQueueIn::processAudioPayload(const shared_const_buffer& payload) {
    VRL_RUN_ON(onStrand_);
    auto packet = VRLRaptorPacket::packetWithData(payload);
    if (!packet) {
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld raptor packet==nil for wrong message payload of audio", uid_);
        return;
    }
    auto group = placePacket(packet);
    if (!group) return;

    // An unreadable slot ends the handling of this packet, but its symbol stays in the group for a
    // later decode.
    if (packet->isSourceSymbol() && delegate_) {
        Slot slot;
        if (!readSlot(packet->data.data(), packet->data.size(), slot)) {
            VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld source audio packet with wrong len:%d %d", uid_, static_cast<int>(slot.length),
                     static_cast<int>(packet->data.size()));
            return;
        }
        // The symbol id is the frame's offset within the group: seqid 100 with esi 2 is delivered
        // as 102.
        delegate_->didReceiveAudioData(shared_const_buffer(packet->data.data() + slot.header, slot.length),
                                       slot.context, vrlq::seqAdd(packet->seqid, packet->esi), uid_);
        group->markDelivered(packet->esi);
        account_->markDelivered(slot.length);
    }
    if (group->state == VRLAudioGroup::kDecodable && delegate_) recover(*group, *packet);
}

size_t VRLAudioQueueIn::heldSymbolsForTesting() const {
    VRL_RUN_ON(onStrand_);
    size_t n = 0;
    for (const auto& g : groups_) n += g->packets.size();
    return n;
}

// Counts packets alone, without the per-group and per-block bytes that chargeFor adds.
size_t VRLAudioQueueIn::heldBytesForTesting() const {
    VRL_RUN_ON(onStrand_);
    size_t n = 0;
    for (const auto& g : groups_)
        for (const auto& p : g->packets) n += VRLReceiveBudget::packetBytes(*p);
    return n;
}

// Uses delegate_ unchecked, so the caller must have tested it. The packet belongs to the group, so
// its sizes are those of the whole transfer.
void VRLAudioQueueIn::recover(VRLAudioGroup& group, const VRLRaptorPacket& packet) {
    ++decodeAttempts_;
    const shared_const_buffer transfer = VRLRaptor::decode(group.packets);
    // The state stays kDecodable here, so the next packet the group admits triggers another
    // attempt.
    if (transfer == shared_const_buffer::EMPTY()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld audio decode failed, seq=%d", uid_, group.seq);
        return;
    }
    // From here the group is finished whatever its slots hold: a transfer
    // decodes to the same bytes every time, so no later symbol is taken and
    // no decode repeated.
    group.state = VRLAudioGroup::kDecoded;
    if (transfer.size() != packet.ttsize) {
        VRL_LOG_SAMPLED(VRL_LOGW, "decode length:%d != total_size:%d, seq=%d", static_cast<int>(transfer.size()),
                 static_cast<int>(packet.ttsize), group.seq);
        return;
    }
    const size_t T = packet.symSize;
    // Rounds up, as the last slot may be short: 250 bytes with T = 80 make 249 / 80 + 1 = 4 slots,
    // the last of 10 bytes.
    const size_t slots = (transfer.size() - 1) / T + 1;
    std::vector<uint8_t> hitch;
    for (size_t i = 0; i < slots; ++i) {
        const size_t off = i * T;
        const size_t len = std::min(T, transfer.size() - off);
        const uint8_t* p = transfer.bytes() + off;
        Slot slot;
        // Frames from earlier slots have already gone out, but the leftover bytes gathered so far
        // are discarded.
        if (!readSlot(p, len, slot)) {
            VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld incorrect audio payload len:%d sym_size:%d", uid_, static_cast<int>(slot.length),
                     static_cast<int>(T));
            return;
        }
        if (!group.wasDelivered(static_cast<uint32_t>(i))) {
            // Marked so that a retried decode of this group never hands it over twice.
            group.markDelivered(static_cast<uint32_t>(i));
            delegate_->didReceiveAudioData(shared_const_buffer(p + slot.header, slot.length), slot.context,
                                           vrlq::seqAdd(group.seq, static_cast<int>(i)), uid_);
            account_->markDelivered(slot.length);
        }
        // Slots delivered on arrival are walked as well, because their leftover bytes are
        // collected only here.
        hitch.insert(hitch.end(), p + slot.header + slot.length, p + len);
    }
    if (metrix_) metrix_->putHitchhikeData(shared_const_buffer(hitch.data(), hitch.size()), uid_);
}
