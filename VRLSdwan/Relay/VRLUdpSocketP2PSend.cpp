// Media over peer paths: sending onto a peer-relay path, the peer relay's
// intake of what members send through it, and writes to a member's channel.
#include <algorithm>
#include <mutex>

#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"
#include "VRLSdwan/Relay/PeerAddress.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

using Lock = vrl::RecursiveLockGuard;

namespace {

constexpr size_t kIdSize = 8;
// An audio item is an id of eight bytes followed by one signed byte.
constexpr size_t kAudioItemSize = 9;
// Each entry starts with two length bytes, high byte first, and one key byte. The length covers
// the value alone, not these three bytes.
constexpr size_t kEntryHeader = 3;
enum MediaControlKey : uint8_t { kKeyMain = 1, kKeyThumb = 2, kKeyAudio = 3 };
// Marks "no malformed entry yet" in a media control message.
constexpr size_t kNoBadEntry = static_cast<size_t>(-1);

uint16_t wireBytes(const VRLUdpMessage& m) {
    return static_cast<uint16_t>(m.internalSize() + VRLUdpSocketP2PRelayImpl::kWireOverhead);
}


// Reads the id with its highest byte first, whatever the byte order of the machine: six zero bytes
// followed by 1 and 2 give 258. The caller must have made sure that eight bytes are there.
int64_t readId(const uint8_t* p) {
    uint64_t v = 0;
    for (size_t i = 0; i < kIdSize; ++i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

}  // namespace

// Marks the message as going through a peer relay and puts it on that relay's slot. If the relay
// is this member, it goes straight into p2pRelayHandleMessage, otherwise onto the relay's channel.
// The flag and tid stay set on msg even when false is returned, so a caller that then picks
// another way has to set them again.
bool VRLUdpSocketP2PRelayImpl::send(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& msg,
                                    const std::shared_ptr<VirtualUdpSocket>& s) {
    msg.setFlag(VRLUdpMessageFlagViaP2pRelay);
    msg.tid = relay->index;
    const auto p = relay->participant();
    if (!p || !p->p2pRelayEnabled()) {
        VRL_LOGW("p2p relay: when send %d packet, invalid p2p relay for tid:%d, participant:%lld  p2pEnabled:%d",
                 static_cast<int>(msg.type), static_cast<int>(relay->index), p ? p->uid.load() : 0LL, 0);
        return false;
    }
    const uint16_t bytes = wireBytes(msg);
    const auto m = trafficMetrix();
    if (m) {
        m->outBytes.addValue(bytes);
        m->sendPerType.add(static_cast<int>(msg.type), bytes);
    }
    if (p->uid == selfUid) {
        // Peer relays come after the server relays in the slot numbering: with 3 servers, tid 4 is
        // peer slot 1. The count is made here because this path does not go through
        // send_to_address, which does it for the other.
        if (m && relayInfo_) m->addP2pOut(msg.tid - relayInfo_->serverRelayCount(), bytes);
        const bool r = p2pRelayHandleMessage(msg, nullptr, s);
        // True from the handler would mean the message is for this member to process, which is not
        // expected of its own sends. That is why the result is turned round.
        if (r)
            VRL_LOGW("p2p relay: error return value for p2pRelayHandleMessage type %d from %lld to %lld",
                     static_cast<int>(msg.type), static_cast<long long>(msg.from), static_cast<long long>(msg.to));
        return !r;
    }
    if (const auto c = p->channel()) {
        send_to_address(msg, c, false);
        return true;
    }
    VRL_LOGE("p2p : should not happen. participant address is null. %lld", p->uid.load());
    return false;
}

// Traffic is booked either as forwarded or under the peer slot of its tid, so msg.tid must be set
// before the call. The channel must not be null.
void VRLUdpSocketP2PRelayImpl::send_to_address(VRLUdpMessage& msg, const std::shared_ptr<VirtualChannel>& channel,
                                               bool forwarded) {
    const uint16_t bytes = wireBytes(msg);
    if (const auto m = trafficMetrix()) {
        if (forwarded)
            m->p2pRelayForwardOut.addValue(bytes);
        else if (relayInfo_)
            m->addP2pOut(msg.tid - relayInfo_->serverRelayCount(), bytes);
    }
    channel->writeAndFlush(msg);
}

// Takes in messages for this member as relay, both from the network and from send, which passes no
// arrival. The role, the slot and the sender's path are checked before any state of the sender
// changes. True hands the message back for local handling; false covers refused messages, media
// control and messages meant only for others.
bool VRLUdpSocketP2PRelayImpl::p2pRelayHandleMessage(VRLUdpMessage& msg, const std::shared_ptr<VirtualChannel>& arrival,
                                                     const std::shared_ptr<VirtualUdpSocket>& s) {
    msg.clearFlag(VRLUdpMessageFlagViaP2pRelay);
    const auto me = myself();
    const int type = static_cast<int>(msg.type);
    const long long from = msg.from;
    if (!me || !me->p2pRelayEnabled()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p relay: receive message while self is not enabled for p2p relay from:%lld", from);
        return false;
    }
    // Without relay info both counts are 0, so one of the two range tests below refuses whatever
    // tid comes in. Past them relayInfo_ is known to be set.
    const int servers = relayInfo_ ? relayInfo_->serverRelayCount() : 0;
    const int details = relayInfo_ ? relayInfo_->relayDetailCount() : 0;
    // Until the sender's confirmed path is checked below, anyone can send
    // what gets here: every line is sampled.
    if (msg.tid < servers) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p relay: receive message of type:%d from %lld with tid:%d which is not tid of p2pRelay",
                        type, from, static_cast<int>(msg.tid));
        return false;
    }
    if (msg.tid >= details) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p relay: receive message of type:%d from %lld with tid:%d too large: relaydetails size:%d",
                        type, from, static_cast<int>(msg.tid), details);
        return false;
    }
    ParticipantPtr p;
    if (const auto d = relayInfo_->detail(msg.tid)) p = d->participant();
    if (!p) p = correspondParticipantOfTid(msg.tid, relayInfo_);
    if (!p)
        VRL_LOG_SAMPLED(
            VRL_LOGW, "p2p relay: receive message of type:%d from %lld with tid:%d but we cannot find its participant.",
            type, from, static_cast<int>(msg.tid));
    // A slot of another member is corrected, not refused, because sender and relay may hold
    // different member lists for a moment.
    if (!p || p->uid != selfUid) {
        const auto ordered = orderedParticipants();
        if (!ordered) {
            VRL_LOG_SAMPLED(VRL_LOGE, "p2p relay: SHOULD NOT HAPPEN: ordered_participants is null. udp msg type:%d",
                            type);
            return false;
        }
        const auto it = std::find(ordered->begin(), ordered->end(), selfUid);
        if (it == ordered->end()) {
            VRL_LOG_SAMPLED(VRL_LOGE, "p2p relay: SHOULD NOT HAPPEN: cannot find myself %lld in participants", selfUid);
            return false;
        }
        // The own slot is the number of servers plus this member's place in the ordered list: with
        // 3 servers and place 2, counted from 0, it is 5.
        const int own = servers + static_cast<int>(it - ordered->begin());
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p relay: receive message of type:%d from %lld with tid:%d not equal to self tid:%d, srv "
                        "cnt:%d, it might happen for a short time when member join/quit",
                        type, from, static_cast<int>(msg.tid), own, servers);
        msg.tid = static_cast<uint8_t>(own);
    }
    const auto sender = participant(from);
    if (!sender) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p relay: participant not existed when handle message from:%lld type:%d, it's abnormal and "
                        "should not happen!",
                        from, type);
        return false;
    }
    // What arrived from the network counts only from the sender's confirmed
    // path, whoever it claims to be: a member never receives its own
    // datagrams, its own sends through itself have no arrival.
    if (arrival) {
        const auto c = sender->channel();
        if (!c && from != selfUid) {
            VRL_LOG_SAMPLED(VRL_LOGE,
                            "p2p relay: participant address is null when handle message from:%lld type:%d, it's "
                            "abnormal and should not happen!",
                            from, type);
        }
        // Media claimed for a member counts only from that member's confirmed path.
        if (!sameEndpoint(s, c, arrival)) {
            offPathDrops.fetch_add(1);
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p relay: drop type:%d claiming from:%lld off its confirmed path", type, from);
            return false;
        }
    }
    // Set only after the path check, so a datagram from elsewhere that merely names this member
    // does not refresh the time.
    sender->lastRecvTime = vrl::KitClock::wallMs();
    // A stream request tells the relay what the sender wants to receive. It ends here and is
    // neither forwarded nor handed back.
    if (type == VRLUdpMessageTypeStreamRequest) {
        readMediaControl(msg, sender);
        return false;
    }
    // Read before forwarding, because the second message of a pair moves the number on. With
    // forwardSeq at 5, both messages of the pair get 5 here, and the next pair gets 6.
    const uint16_t q = me->forwardSeq.load();
    const bool r = p2pRelayForwardMessage(*msg.clone(), sender, s);
    if (r && isStreamMessageType(type)) {
        std::shared_ptr<VRLMetrixDataUp> up;
        {
            vrl::LockGuard lk(me->mutex);
            // Forwarding may attach the same pending report to a pair for another member. The swap
            // under the lock lets only one of the two places have it.
            up.swap(me->pendingUpReport);
        }
        if (up) {
            msg.extra = up->toDataForMsgExtra();
            msg.setFlag(VRLUdpMessageFlagExtra);
        }
        msg.tseq = q;
    }
    return r;
}

// Reads which senders' video and audio this member wants, and p2pRelayForwardMessage picks the
// video targets by it. Each entry replaces the whole list of its key, so an empty value clears
// that list, while a list whose key is absent stays as it was. Entries read before a malformed one
// keep their effect.
void VRLUdpSocketP2PRelayImpl::readMediaControl(const VRLUdpMessage& msg, const ParticipantPtr& sender) {
    const size_t n = msg.payload.size();
    const uint8_t* b = msg.payload.bytes();
    // A member can fill a message with malformed entries: the message gets
    // one sampled line, naming the first bad entry by offset and key, and
    // never its bytes.
    size_t badAt = kNoBadEntry;
    int badKey = -1;
    const char* why = nullptr;
    auto bad = [&](size_t at, int key, const char* what) {
        // Later faults are ignored, so the line logged at the end describes the first one.
        if (badAt != kNoBadEntry) return;
        badAt = at;
        badKey = key;
        why = what;
    };
    if (n < kEntryHeader) {
        bad(0, -1, "shorter than an entry");
    } else {
        // The forwarding loop reads the video lists under this same mutex, so it cannot meet one
        // that is cleared and only half filled.
        Lock lk(mutex);
        size_t i = 0;
        while (i + kEntryHeader <= n) {
            // The bytes 0, 16, 1 announce a value of 16 bytes for the main video list, that is two
            // ids, and the next entry starts 19 bytes further on.
            const size_t len = (static_cast<size_t>(b[i]) << 8) | b[i + 1];
            const uint8_t key = b[i + 2];
            const size_t next = i + kEntryHeader + len;
            // Tested before the value is touched, so no read goes past the payload. Where a later
            // entry would start is unknown once a length is wrong, so the loop stops.
            if (next > n) {
                bad(i, key, "an entry runs past the end");
                break;
            }
            const uint8_t* v = b + i + kEntryHeader;
            if (key == kKeyMain || key == kKeyThumb) {
                if (len % kIdSize) bad(i, key, "a value size that is no whole number of ids");
                auto& map = key == kKeyMain ? sender->mainVideoSenders : sender->thumbVideoSenders;
                map.clear();
                // Only whole ids are taken: a value of 20 bytes yields two, and the last four
                // bytes are passed over.
                for (size_t k = 0; k + kIdSize <= len; k += kIdSize) map[readId(v + k)] = 1;
            } else if (key == kKeyAudio) {
                if (len % kAudioItemSize) bad(i, key, "a value size that is no whole number of items");
                sender->audioSenders.clear();
                for (size_t k = 0; k + kAudioItemSize <= len; k += kAudioItemSize)
                    sender->audioSenders[readId(v + k)] = static_cast<int8_t>(v[k + kIdSize]);
            } else {
                bad(i, key, "an unknown key");
            }
            i = next;
        }
    }
    if (badAt != kNoBadEntry)
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p relay: media control message of %zu bytes from %lld: %s at offset %zu (key %d)",
                        n, static_cast<long long>(msg.from), why, badAt, badKey);
}


// Finds the slot that a message from this arrival counts for, or returns -1 and counts a drop. The
// member of the claimed tid is tried first; if its path does not match, the announced relays are
// searched when the caller allows it. The slot returned may therefore differ from tid. member may
// be null and is written only on success.
int VRLUdpSocketP2PRelayImpl::slotOfSender(const std::shared_ptr<VirtualChannel>& arrival, int tid,
                                           bool orAnnouncedRelay, const std::shared_ptr<VirtualUdpSocket>& s,
                                           ParticipantPtr* member) {
    ParticipantPtr p;
    if (const auto d = relayInfo_ ? relayInfo_->detail(tid) : nullptr) p = d->participant();
    if (!p) p = correspondParticipantOfTid(tid, relayInfo_);
    if (p && sameEndpoint(s, p->channel(), arrival)) {
        if (member) *member = std::move(p);
        return tid;
    }
    if (orAnnouncedRelay && arrival && relayInfo_) {
        // Only a member that announced it forwards for the others, from its
        // confirmed path, and only on a slot this member gives it.
        const auto ordered = orderedParticipants();
        const int servers = relayInfo_->serverRelayCount();
        // The smallest bound wins, so neither the list nor the relay details are overrun: 6
        // members, at most 4 relays and 8 details with 3 servers give min(6, 4, 5) = 4. A result
        // of 0 or less skips the loop.
        const int slots = ordered ? std::min({static_cast<int>(ordered->size()), maxP2pRelayNum(),
                                              relayInfo_->relayDetailCount() - servers})
                                  : 0;
        for (int k = 0; k < slots; ++k) {
            const long long id = (*ordered)[static_cast<size_t>(k)];
            if (id == selfUid) continue;
            const auto r = participant(id);
            if (r && r->p2pRelayEnabled() && sameEndpoint(s, r->channel(), arrival)) {
                if (member) *member = r;
                // The slot follows from the place in the ordered list, not from the message: with
                // 3 servers, place 1 gives slot 4.
                return servers + k;
            }
        }
    }
    offPathDrops.fetch_add(1);
    return -1;
}

// Before there is an active map, nobody counts as listed.
bool VRLUdpSocketP2PRelayImpl::listed(long long uid) const {
    Lock lk(mutex);
    return activeMap_ && activeMap_->count(uid) != 0;
}

// Tells whether a datagram claiming to be from uid came from where that member may send. The
// confirmed path is enough for each kind of source, and how sets what else is accepted. A refusal
// adds to offPathDrops, so calling this as a mere query changes the count.
bool VRLUdpSocketP2PRelayImpl::fromMember(long long uid, MemberSource how,
                                          const std::shared_ptr<VirtualChannel>& arrival,
                                          const std::shared_ptr<VirtualUdpSocket>& s) {
    const auto r = participant(uid);
    bool ok = false;
    // An unknown uid or a missing arrival leaves ok false and is counted as a drop like a wrong
    // path.
    if (r && arrival) {
        ok = sameEndpoint(s, r->channel(), arrival);
        if (!ok && how != MemberSource::kConfirmedPath) {
            const auto origin = s ? s->getOriginAddr(arrival) : nullptr;
            const std::string address = origin ? *origin : std::string();
            // A probe may come from where a relay reported the member's new
            // start; its handler checks it further.
            const std::string ip = peeraddr::ipOf(address);
            // kReportedAddress needs the full address to be known, while the remaining kind
            // accepts a match on the IP part alone.
            ok = how == MemberSource::kReportedAddress ? r->isKnownAddress(address)
                                                       : r->isKnownIp(ip) || r->isNewStartIp(ip);
        }
    }
    if (!ok) offPathDrops.fetch_add(1);
    return ok;
}
