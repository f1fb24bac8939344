/*
 * Sets up the metrics of one call, answers questions mostly from the own member's record, and
 * keeps the queue of items meant for the other members. Plain shared state sits under mutex_,
 * which is recursive, so a method holding it may call another that takes it again; single figures
 * are atomics read without it. Events are gathered into a list while a report is stored, then
 * handed to the delegate once the lock is released.
 */
#include "VRLSdwan/Metrix/VRLMetrix.h"

#include <algorithm>
#include <cstdlib>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kInitialBandwidth = 800;
constexpr int kWeightInit = 100;
constexpr int kSmallCall = 4;          // participants up to which the limit stays
constexpr int kPerParticipantExtra = 800;
// Equals 800 * 4, so the extra grows from zero without a jump: 5 participants give 800, and from
// 17 on the cap of 10000 applies.
constexpr int kExtraOffset = 3200;
constexpr int kExtraMax = 10000;
constexpr int kMinEffectiveLimit = 2999;
// Together with the default limit of 10000 this leaves 3000, just above kMinEffectiveLimit, so the
// correction in setActiveParticipants does not trigger again on its own result.
constexpr int kReductionToThreeMbps = 7000;
constexpr int64_t kSilenceMs = 3000;
constexpr int64_t kChangeGraceMs = 5000;
constexpr int64_t kSilenceHardMs = 8000;
constexpr int64_t kAvgRttCacheMs = 1000;
constexpr int kDefaultOwnRtt = 50;
constexpr int kAvgRttOldWeight = 4;
constexpr int kNetworkScoreStep = 10;
constexpr int64_t kNetworkInfoEveryMs = 60000;
constexpr int kRelayPerfQueueLong = 51;
constexpr int kRelayPerfFrontWindow = 31;
}  // namespace

VRLMetrix::VRLMetrix(std::shared_ptr<const MetrixRelaySet> relays, long long myUid, long long sessionId)
    : relays_(std::move(relays)), myUid_(myUid), sessionId_(sessionId), device_(MetrixDeviceFacts::current()) {}

VRLMetrix::~VRLMetrix() = default;

std::shared_ptr<VRLMetrix> VRLMetrix::initWithRelayList(std::shared_ptr<const MetrixRelaySet> relays, long long myUid,
                                                        long long sessionId) {
    std::shared_ptr<VRLMetrix> m(new VRLMetrix(std::move(relays), myUid, sessionId));
    const int64_t now = vrl::KitClock::serverMs();
    // Starting both times at now makes silence count from creation rather than from zero.
    m->lastReceiveTimestamp_ = now;
    m->lastComputeTime_ = now;
    m->lastReceiveTime16_ = static_cast<int>(now & 0xFFFF);
    m->myMember_ = VRLMetrixMember::init();
    m->myMember_->setUid(myUid);
    {
        NLock lk(m->mutex_);  // not shared yet; taken so every write of this state is locked
        // The map and myMember_ share one record, so a lookup by the own uid sees the same
        // figures.
        m->members_[myUid] = m->myMember_;
        m->relayPriorityWeights_.fill(kWeightInit);
        m->lastChangeTime_ = vrl::KitClock::steadyMs();
    }
    m->initialBandwidth_ = kInitialBandwidth;
    m->checkDeviceLoad();
    return m;
}

void VRLMetrix::setDelegate(std::weak_ptr<VRLMetrixDelegate> d) {
    NLock lk(mutex_);
    delegate_ = std::move(d);
}

// Returns a strong pointer, so the delegate stays alive during a callback made after the lock is
// gone; null when it has expired.
std::shared_ptr<VRLMetrixDelegate> VRLMetrix::delegateLocked() const {
    NLock lk(mutex_);
    return delegate_.lock();
}

void VRLMetrix::raise(const EventList& events) {
    if (events.empty()) return;
    const auto d = delegateLocked();
    if (!d) return;
    // The pair holds uid first and event second, while onEvent takes the event first.
    for (const auto& e : events) d->onEvent(e.second, e.first);
}

size_t VRLMetrix::participantCount() const { return activeParticipants_ ? activeParticipants_->size() : 0; }

// Classes other than these two leave the starting values as they are. Only the very weak one also
// turns repair off.
void VRLMetrix::setInitNet(int netClass) {
    constexpr int kClassWeak = 3, kClassVeryWeak = 2;
    if (netClass == kClassWeak) {
        initialBandwidth_ = 200;
        totalBitrate_ = 100;
        reportedBandwidthDown_ = 200;
        smoothedBandwidthUp_ = 200;
    } else if (netClass == kClassVeryWeak) {
        initialBandwidth_ = 80;
        totalBitrate_ = 40;
        repairRate_ = 0;
        reportedBandwidthDown_ = 80;
        smoothedBandwidthUp_ = 80;
    }
}

void VRLMetrix::setActiveParticipants(std::shared_ptr<const ParticipantMap> map) {
    {
        NLock lk(mutex_);
        activeParticipants_ = map;
    }
    // A null or empty map is stored, which makes participantCount() 0, but members and limits stay
    // as they were.
    if (!map || map->empty()) return;
    const int n = static_cast<int>(map->size());
    VRL_LOGI("metrix setActiveParticipants, size: %d", n);
    NLock lk(mutex_);
    for (auto it = members_.begin(); it != members_.end();) {
        // The own record survives even when the map lacks it, because myMember_ is never replaced.
        if (it->first != myUid_ && map->count(it->first) == 0)
            it = members_.erase(it);
        else
            ++it;
    }
    lastChangeTime_ = vrl::KitClock::steadyMs();
    const int extra = n <= kSmallCall ? 0 : std::min(kPerParticipantExtra * n - kExtraOffset, kExtraMax);
    bandwidthUpperLimit = kDefaultUpperLimit + extra;
    // With 6 participants extra is 1600 and the limit 11600. A reduction of 9000 would leave 2600,
    // so it becomes 8600 and leaves 3000.
    if (bandwidthUpperLimit - bandwidthReduction_ <= kMinEffectiveLimit) bandwidthReduction_ = extra + kReductionToThreeMbps;
}

void VRLMetrix::reachabilityChanged() {
    NLock lk(mutex_);
    lastChangeTime_ = vrl::KitClock::steadyMs();
}

// Silence is measured on the server clock, the last change of participants or network on the
// steady clock. A silence of 4 s does not count when the change was 2 s ago, but one of 8 s counts
// regardless. With fewer than two participants the answer is false, since nobody else could be
// sending.
bool VRLMetrix::noReceivedOver3s() {
    const int64_t silence = vrl::KitClock::serverMs() - lastReceiveTimestamp_.load();
    if (silence <= kSilenceMs) return false;
    NLock lk(mutex_);
    const int64_t d = vrl::KitClock::steadyMs() - lastChangeTime_;
    if (d > kChangeGraceMs || d <= 0 || silence >= kSilenceHardMs) return participantCount() >= 2;
    return false;
}

// Recomputes at most about once a second and smooths the result, the old value weighing four parts
// of five. With own 60, down 40 and a cached 200 the result is (100 + 4 * 200) / 5 = 180. The
// first value is taken unsmoothed.
int VRLMetrix::avgRTT() {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::wallMs();
    if (lastAvgRTTTime_ != 0 && now - lastAvgRTTTime_ <= kAvgRttCacheMs) return cachedAvgRTT_;
    lastAvgRTTTime_ = now;
    if (!myMember_) return 200;
    int own = myMember_->avgRTT();
    if (own == -1) own = kDefaultOwnRtt;
    int r = own + avgRTTDown.load();
    if (cachedAvgRTT_ != 0) r = (r + kAvgRttOldWeight * cachedAvgRTT_) / (kAvgRttOldWeight + 1);
    cachedAvgRTT_ = r;
    return r;
}

int VRLMetrix::meRTT() { return myMember_ ? myMember_->avgRTT() : -1; }

int VRLMetrix::bandwidthDown() { return myMember_ ? myMember_->bandwidthDown() : 600; }

int VRLMetrix::bandwidthUp() {
    if (!myMember_) return 600;
    const int b = myMember_->bandwidthUp();
    // Besides answering, this refreshes the figure in the own network item, so the item follows
    // the latest question.
    if (auto ni = myMember_->getNetworkInfo()) {
        NLock lk(mutex_);  // the own item is updated in place; writers hold the metrics lock
        ni->bandwidthUp = static_cast<int16_t>(b);
    }
    return b;
}

int VRLMetrix::lossRateUp() {
    if (!myMember_) return -1;
    const int l = myMember_->lossRateUp();
    if (auto ni = myMember_->getNetworkInfo()) {
        NLock lk(mutex_);
        ni->lossRateUp = static_cast<uint8_t>(l);
    }
    return l;
}

int VRLMetrix::jitterCount() { return myMember_ ? myMember_->jitterCount() : -1; }
int VRLMetrix::lossRateDown() { return myMember_ ? myMember_->lossRateDown() : -1; }
int VRLMetrix::trafficIn() { return myMember_ ? myMember_->realBandwidthDown() / 8 : 0; }

// The ten slots of 100 ms together cover one second.
int VRLMetrix::bytesSendLastSecond() {
    NLock lk(mutex_);
    int sum = 0;
    for (int v : sendSlots_) sum += v;
    return sum;
}

int VRLMetrix::trafficOut() { return bytesSendLastSecond() / 1024; }

float VRLMetrix::maxPermitBitrateExceeded() {
    const int permitted = maxPermitBitrate_.load();
    if (permitted == 0) return 0.0f;
    // Bytes / 128 is kbit, so this is a ratio and not an excess: 64000 bytes are 500 kbit, which
    // against a permitted 1000 gives 0.5. Zero permitted returns early to avoid the division.
    return static_cast<float>(bytesSendLastSecond() / 128) / static_cast<float>(permitted);
}

void VRLMetrix::reportNetworkInfo(int score, int jitterBufferLoss) {
    if (!myMember_) return;
    std::shared_ptr<VRLMetrixDataNetworkInfo> item;
    {
        NLock lk(mutex_);
        const int64_t now = vrl::KitClock::wallMs();
        // Small changes are held back for a minute: after a score of 80, a 75 is dropped within
        // that time, while a 65 goes out at once.
        if (std::abs(score - lastNetworkScore_) <= kNetworkScoreStep && now - lastNetworkInfoTime_ < kNetworkInfoEveryMs)
            return;
        lastNetworkInfoTime_ = now;
        item = myMember_->getNetworkInfo();
    }
    if (!item) {
        item = VRLMetrixDataNetworkInfo::init();
        // The record has no item yet, so bandwidthUp() finds none to fill and both uplink figures
        // must be set here.
        item->bandwidthUp = static_cast<int16_t>(bandwidthUp());
        item->lossRateUp = static_cast<uint8_t>(myMember_->lossRateUp());
    }
    NLock lk(mutex_);
    item->score = static_cast<uint8_t>(score);
    item->jitterBufferLoss = static_cast<uint8_t>(jitterBufferLoss);
    myMember_->reportNetworkInfo(item);
    queueItem(item);
    lastNetworkScore_ = item->score;
}

void VRLMetrix::reportDataUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout) {
    if (!myMember_ || !layout) return;
    myMember_->setDelegate(delegateWeak());
    EventList events;
    // The record only returns its events; they are raised at the end, after the item is queued and
    // the lock released, so the delegate may call back in.
    for (auto e : myMember_->storeDataUILayout(layout)) events.emplace_back(myUid_, e);
    {
        NLock lk(mutex_);
        queueItem(layout);
    }
    raise(events);
}

std::weak_ptr<VRLMetrixDelegate> VRLMetrix::delegateWeak() const {
    NLock lk(mutex_);
    return delegate_;
}

// The item goes into the own record only and is not queued for other members. The sequence number
// is cut to 16 bits.
void VRLMetrix::reportAskForNack(const VRLNackPacket& packet, long long uid) {
    if (!myMember_) return;
    auto item = VRLMetrixDataNack::init();
    item->kind = VRLMetrixDataNack::kAskedByMe;
    item->peerUid = uid;
    item->frameSeq = static_cast<uint16_t>(packet.seqid);
    item->tries = packet.tries;
    myMember_->reportDataNack(item);
}

void VRLMetrix::reportReceivedNack(const VRLNackPacket& packet, long long uid, int bytes) {
    if (!myMember_) return;
    auto item = VRLMetrixDataNack::init();
    item->kind = VRLMetrixDataNack::kAskedOfMe;
    item->peerUid = uid;
    item->frameSeq = static_cast<uint16_t>(packet.seqid);
    item->tries = packet.tries;
    item->bytesAnswered = bytes;
    myMember_->reportDataNack(item);
}

// Null for an unknown uid. The shared pointer keeps the record usable even if
// setActiveParticipants erases it meanwhile.
std::shared_ptr<VRLMetrixMember> VRLMetrix::getMemberMetrixOf(long long uid) {
    NLock lk(mutex_);
    auto it = members_.find(uid);
    return it == members_.end() ? nullptr : it->second;
}

std::shared_ptr<VRLNetworkInfo> VRLMetrix::networkInfo(long long uid) {
    auto m = getMemberMetrixOf(uid);
    return m ? m->networkInfo() : nullptr;
}

std::vector<std::shared_ptr<VRLMetrixData>> VRLMetrix::pendingItemsSnapshotForTesting() {
    NLock lk(mutex_);
    return pendingItems_;
}

std::string VRLMetrix::relayPriorityText() {
    NLock lk(mutex_);
    return relayPriorityText_;
}

void VRLMetrix::enqueueItemForTesting(std::shared_ptr<VRLMetrixData> item) {
    NLock lk(mutex_);
    queueItem(std::move(item));
}

// Removes every item of `type` after the front one, scanning from the back.
void VRLMetrix::removeOthersOfType(int type) {
    // Going backwards, an erase shifts only entries already visited. The loop ends at index 1, so
    // the front item stays, and an empty queue is left alone.
    for (size_t i = pendingItems_.size(); i-- > 1;)
        if (pendingItems_[i]->type == type) pendingItems_.erase(pendingItems_.begin() + static_cast<std::ptrdiff_t>(i));
}

void VRLMetrix::queueItem(std::shared_ptr<VRLMetrixData> item) {
    if (!item) return;
    switch (item->type) {
        case VRLMetrixDataTypeDown:
        case VRLMetrixDataTypeUILayout:
        case VRLMetrixDataTypeNetworkInfo:
            // The newest item of these types goes first and replaces any older one, so at most one
            // of each waits.
            pendingItems_.insert(pendingItems_.begin(), item);
            removeOthersOfType(item->type);
            break;
        case VRLMetrixDataTypeRelayPerformance:
            pendingItems_.push_back(item);
            if (pendingItems_.size() >= kRelayPerfQueueLong) {
                // From 51 items on, relay performance items among the first 31 are dropped. The
                // one just appended sits at index 50 or later and survives; other types keep their
                // order.
                for (size_t i = std::min<size_t>(kRelayPerfFrontWindow, pendingItems_.size()); i-- > 0;)
                    if (pendingItems_[i]->type == VRLMetrixDataTypeRelayPerformance)
                        pendingItems_.erase(pendingItems_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            break;
        case VRLMetrixDataTypeRTT: {
            auto it = std::find_if(pendingItems_.begin(), pendingItems_.end(),
                                   [](const auto& p) { return p->type == VRLMetrixDataTypeRTT; });
            if (it != pendingItems_.end())
                *it = item;
            else
                pendingItems_.push_back(item);
            break;
        }
        // Other types, such as Nack, are silently not queued.
        default:
            break;
    }
}

void VRLMetrix::setDecisionStateForTesting(int maxPermit, int repairRate, int totalBitrate) {
    NLock lk(mutex_);
    maxPermitBitrate_ = maxPermit;
    repairRate_ = repairRate;
    totalBitrate_ = totalBitrate;
}

void VRLMetrix::moveLastReceiveTimestampForward(long long ts) {
    long long current = lastReceiveTimestamp_.load();
    // A failed exchange reloads current. If ts is 500 and another thread stores 600 first, the
    // loop ends and 600 stays.
    while (ts > current && !lastReceiveTimestamp_.compare_exchange_weak(current, ts)) {
    }
}
