// In-band exchange: blocks of metric items that ride in the padding of audio
// groups.
#include <algorithm>

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// A long queue is drained beyond the space asked for: down to this many bytes
// past it while more than kDrainSomeItems items wait, and further while many wait.
constexpr int kOvershootSome = -1024;
constexpr size_t kDrainSomeItems = 5;
constexpr int kOvershootMany = -2048;
constexpr size_t kDrainManyItems = 11;
constexpr int kMinItemBlock = 4;
// Records kept for members that are not (yet) in an active-participant map;
// the block's sender is not authenticated, so the count is bounded.
constexpr size_t kMaxUnlistedMembers = 256;
}  // namespace

// Takes items from the front of the queue and may return more than length bytes, since an item is
// removed before its size is known. With length 100 and two waiting items of 60 bytes, the second
// goes in at space 40 and the block has 120. Each pass removes an item, so the loop ends even when
// an item yields no data.
shared_const_buffer VRLMetrix::getHitchhikeDataOfLength(int length) {
    vrl::metrix::ByteWriter block;
    int space = length;
    std::shared_ptr<VRLMetrixMember> own;
    {
        NLock lk(mutex_);
        bool downWritten = false;
        while ((space >= 0 && !pendingItems_.empty()) ||
               (space >= kOvershootSome && pendingItems_.size() > kDrainSomeItems) ||
               (space >= kOvershootMany && pendingItems_.size() >= kDrainManyItems)) {
            auto item = pendingItems_.front();
            pendingItems_.erase(pendingItems_.begin());
            if (item->type == VRLMetrixDataTypeDown) {
                lastSentDown_ = std::static_pointer_cast<VRLMetrixDataDown>(item);
                downWritten = true;
            }
            const shared_const_buffer data = item->toData();
            if (data.empty()) VRL_LOGE("metrix type :%d data is empty. THIS SHOULD NOT HAPPEN.", item->type);
            block.bytes(data.data(), data.size());
            space -= static_cast<int>(data.size());
        }
        // Leftover space carries the last downlink report again, but only if it fits whole. A
        // receiver that has it as its newest drops the copy in reportDataDown.
        if (!downWritten && lastSentDown_ && space > 0) {
            const shared_const_buffer again = lastSentDown_->toData();
            if (static_cast<int>(again.size()) <= space) block.bytes(again.data(), again.size());
        }
        own = myMember_;
    }
    if (!own) return shared_const_buffer::EMPTY();
    // Called after the lock is released, and also for an empty block, so the offered space is
    // counted either way.
    own->reportHitchHike(static_cast<int>(block.size()), length);
    if (block.size() == 0) return shared_const_buffer::EMPTY();
    return block.toBuffer();
}

// Splits a received block and hands each item to the record of the member it came from. Items
// before a broken length stay applied; the rest of the block is dropped.
void VRLMetrix::putHitchhikeData(const shared_const_buffer& data, long long uid) {
    std::shared_ptr<VRLMetrixMember> member;
    std::weak_ptr<VRLMetrixDelegate> delegate;
    {
        NLock lk(mutex_);
        auto it = members_.find(uid);
        if (it != members_.end()) {
            member = it->second;
        } else {
            // With a participant map, a new member must be listed in it. With none or an empty
            // one, any uid gets a record until the table holds 256 members. Existing records skip
            // both checks.
            const bool noMap = !activeParticipants_ || activeParticipants_->empty();
            if (!noMap && activeParticipants_->count(uid) == 0) return;
            if (noMap && members_.size() >= kMaxUnlistedMembers) {
                VRL_LOGW("metrix member table full (%d), block from %lld ignored", static_cast<int>(members_.size()), uid);
                return;
            }
            member = VRLMetrixMember::init();
            member->setUid(uid);
            members_[uid] = member;
        }
        delegate = delegate_;
    }
    const uint8_t* p = data.bytes();
    int left = static_cast<int>(data.size());
    while (left >= kMinItemBlock) {
        const uint8_t type = p[0];
        // The length counts from the type byte, header included, and is read as signed, so 0x8000
        // and above come out negative and are refused below.
        const auto len = static_cast<int16_t>(vrl::metrix::readBE16(p + 1));
        const int before = left;
        left -= len;
        // A zero length would keep the loop on the same item for ever, and too long a one would
        // read past the data.
        if (left < 0 || (type != 0 && len == 0) || len < 0) {
            VRL_LOGW("error dataLen:%d len:%d type:%d. from:%lld", len, before, type, uid);
            return;
        }
        if (type == VRLMetrixDataTypeNone) return;
        const shared_const_buffer item(p, static_cast<size_t>(len));
        switch (type) {
            case VRLMetrixDataTypeDown:
                if (auto d = VRLMetrixDataDown::initWithData(item)) member->reportDataDown(d);
                else VRL_LOGW("error dataDown, size %d", len);
                break;
            case VRLMetrixDataTypeRelayPerformance:
                if (auto d = VRLMetrixDataRelayPerformance::initWithData(item)) {
                    // A report addressed to another member is dropped without a log line.
                    if (d->targetUid == myUid_) member->reportDataRelayPerformance(d);
                } else {
                    VRL_LOGW("error dataRelayPerformance, size %d", len);
                }
                break;
            case VRLMetrixDataTypeRTT:
                if (auto d = VRLMetrixDataRTT::initWithData(item)) member->reportDataRTT(d);
                else VRL_LOGW("error dataRTT, size%d", len);
                break;
            case VRLMetrixDataTypeUILayout:
                if (auto d = VRLMetrixDataUILayout::initWithData(item)) {
                    // Must come before the store: storeDataUILayout returns no events while the
                    // member has no live delegate.
                    member->setDelegate(delegate);
                    const auto events = member->storeDataUILayout(d);
                    EventList list;
                    for (auto e : events) list.emplace_back(uid, e);
                    raise(list);
                } else {
                    VRL_LOGW("error dataUILayout, size %d", len);
                }
                break;
            case VRLMetrixDataTypeUILayoutExtra:
                // Adds to the layout stored last, so in a block this item has to follow its layout
                // item.
                member->reportDataUILayoutExtra(item);
                break;
            case VRLMetrixDataTypeNetworkInfo:
                if (auto d = VRLMetrixDataNetworkInfo::initWithData(item)) member->reportNetworkInfo(d);
                break;
            // An unknown type is stepped over by its length, so the items behind it are still
            // read.
            default:
                VRL_LOGW("unknown data type in hitchhike data：size%d", static_cast<int>(data.size()));
                break;
        }
        p += len;
    }
}
