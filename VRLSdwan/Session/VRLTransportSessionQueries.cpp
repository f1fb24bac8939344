// The session's questions and pass-through commands: each is one forward to
// the metrics, the relay socket or the UI layout report.

#include "VRLSdwan/Metrix/UILayoutReportTask.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLAudioQueueIn.h"
#include "VRLSdwan/Queue/VRLDataQueueIn.h"
#include "VRLSdwan/Queue/VRLVideoQueueIn.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/NLock.h"

namespace {
// Used by trafficIn and trafficOut, whose integer division drops the remainder: 1023 bytes read as
// 0 and 2047 as 1. The P2P totals and the statistics calls skip this division, so don't mix their
// figures with those two.
constexpr long long kBytesPerKB = 1024;
}

unsigned int VRLTransportSession::bandwidthUpperLimit() const {
    // The setter casts the limit to int and this casts it back to unsigned. Without metrics the
    // result is 0, which a caller can't tell from a stored limit of 0.
    return metrix_ ? static_cast<unsigned int>(metrix_->bandwidthUpperLimit.load()) : 0;
}
void VRLTransportSession::setBandwidthUpperLimit(unsigned int limit) {
    if (metrix_) metrix_->bandwidthUpperLimit = static_cast<int>(limit);
}
int VRLTransportSession::suggestedBitrate() { return metrix_ ? metrix_->suggestedBitrate() : 0; }
int VRLTransportSession::suggestedThumbBitrate() { return metrix_ ? metrix_->suggestedThumbBitrate() : 0; }
int VRLTransportSession::suggestedAudioBitrate() { return metrix_ ? metrix_->suggestedAudioBitrate() : 0; }
float VRLTransportSession::maxPermitBitrateExceeded() { return metrix_ ? metrix_->maxPermitBitrateExceeded() : 0.f; }
int VRLTransportSession::maxPermitBitrate() { return metrix_ ? metrix_->maxPermitBitrate() : 0; }
// Without metrics, the loss, RTT, jitter, bandwidthDown and bandwidthUp reads give -1, which keeps
// "not known" apart from a measured 0. The suggested and permitted rates fall back to 0 instead,
// so callers must check for -1 before doing arithmetic on the first group.
int VRLTransportSession::averageLossRateDown() { return metrix_ ? metrix_->getAverageLossRateDown() : -1; }
int VRLTransportSession::repairRateJump() { return metrix_ ? metrix_->repairRateJump() : 0; }
int VRLTransportSession::meRTT() { return metrix_ ? metrix_->meRTT() : -1; }
int VRLTransportSession::avgRTT() { return metrix_ ? metrix_->avgRTT() : -1; }
int VRLTransportSession::avgRTTDown() { return metrix_ ? metrix_->avgRTTDown.load() : -1; }
int VRLTransportSession::bandwidthDown() { return metrix_ ? metrix_->bandwidthDown() : -1; }
int VRLTransportSession::bandwidthUp() { return metrix_ ? metrix_->bandwidthUp() : -1; }
long long VRLTransportSession::trafficIn() const { return socket_ ? socket_->totalBytesIn() / kBytesPerKB : 0; }
long long VRLTransportSession::trafficOut() const { return socket_ ? socket_->totalBytesOut() / kBytesPerKB : 0; }
int VRLTransportSession::jitterCount() { return metrix_ ? metrix_->jitterCount() : -1; }
int VRLTransportSession::lossRateDown() { return metrix_ ? metrix_->lossRateDown() : -1; }
int VRLTransportSession::lossRateUp() { return metrix_ ? metrix_->lossRateUp() : -1; }
// Returns the rate the metrics suggest, not a count of repairs made.
int VRLTransportSession::repairRate() { return metrix_ ? metrix_->suggestedRepairRate() : 0; }
void VRLTransportSession::statisticsTrafficOutBytes(long long& avg, long long& max, long long& total) const {
    // Without a socket the three outputs are left untouched, here and in statisticsTrafficInBytes,
    // so callers should initialise them first.
    if (socket_) socket_->statisticsTrafficOutBytes(avg, max, total);
}
void VRLTransportSession::statisticsTrafficInBytes(long long& avg, long long& max, long long& total) const {
    if (socket_) socket_->statisticsTrafficInBytes(avg, max, total);
}
long long VRLTransportSession::totalTrafficP2pInBytes() const { return socket_ ? socket_->totalTrafficP2pInBytes() : 0; }
long long VRLTransportSession::totalTrafficP2pForwardOutBytes() const {
    return socket_ ? socket_->totalTrafficP2pForwardOutBytes() : 0;
}
void VRLTransportSession::setInitNet(int netClass) {
    if (metrix_) metrix_->setInitNet(netClass);
}
int VRLTransportSession::uiAsBigViewCount() { return metrix_ ? metrix_->uiAsBigViewCount() : 0; }
void VRLTransportSession::setSoftBitrateLimit(int limit) {
    if (metrix_) metrix_->softBitrateLimit = limit;
}
bool VRLTransportSession::p2pRelayEnabled() { return socket_ && socket_->p2pRelayEnabled(); }
bool VRLTransportSession::canp2p(long long uid) const { return socket_ && socket_->canp2p(uid); }
// Null when there is no socket, so check the result before using it.
std::shared_ptr<UdpRelayInfo> VRLTransportSession::getRelayInfo() const { return socket_ ? socket_->relays() : nullptr; }
std::vector<int> VRLTransportSession::relayPriority() const {
    return metrix_ ? metrix_->relayPriority() : std::vector<int>{};
}
int VRLTransportSession::relayPriorityConfidenceLevel() const {
    return metrix_ ? metrix_->relayPriorityConfidenceLevel() : 0;
}
void VRLTransportSession::changeRelay(const VRLSessionSocket::RelayChange& change) {
    if (socket_) socket_->changeRelay(change);
}
void VRLTransportSession::notifyRelayPubChange(const std::string& address, const std::string& pub) {
    if (socket_) socket_->notifyRelayPubChange(address, pub);
}
std::shared_ptr<VRLNetworkInfo> VRLTransportSession::networkInfo(long long uid) {
    return metrix_ ? metrix_->networkInfo(uid) : nullptr;
}
void VRLTransportSession::reportNetworkInfo(int score, int jitterBufferLoss) {
    if (metrix_) metrix_->reportNetworkInfo(score, jitterBufferLoss);
}
bool VRLTransportSession::isCPUHigh() const { return metrix_ && metrix_->highCPULoad(); }
bool VRLTransportSession::noReceivedOver3s() { return metrix_ && metrix_->noReceivedOver3s(); }
bool VRLTransportSession::noReceivedWarning() const { return metrix_ && metrix_->noReceivedWarning(); }
long long VRLTransportSession::lastReceiveTimestamp() const { return metrix_ ? metrix_->lastReceiveTimestamp() : 0; }
std::shared_ptr<OXMemberUIOfMeInfo> VRLTransportSession::getMemberUIInfoOf(long long uid) {
    // Goes by way of the other member: with own id 7 and uid 9, it finds member 9's metrics and
    // asks them for 9's record about 7. The result is null when there are no metrics or none are
    // found for uid.
    auto member = metrix_ ? metrix_->getMemberMetrixOf(uid) : nullptr;
    return member ? member->getOrRefreshLastMemberUIOfMe(vuid_) : nullptr;
}
void VRLTransportSession::getUILayoutAndReport() {
    std::shared_ptr<UILayoutReportTask> task;
    {
        // The lock covers only the copy of the pointer. The report reads the session back through
        // UILayoutSessionPort, and decoderCapacity there returns a field guarded by this same
        // mutex, so running the task under the lock could deadlock. The copy also keeps the task
        // alive if the field is cleared meanwhile.
        vrl::LockGuard lk(delegateMutex_);
        task = uiLayoutReportTask_;
    }
    if (task) task->getUILayoutAndReport();
}
// Reports straight away, without checking that anything in the layout has changed.
void VRLTransportSession::reportUIChange() { getUILayoutAndReport(); }
void VRLTransportSession::enableTransportEncryption(bool on) {
    // Repeating the current wish does nothing, so callers may set it freely without causing
    // another registration.
    if (!socket_ || socket_->encryptionWish() == on) return;
    // The wish is stored before the re-registration below, so the new value is in place when that
    // starts. Turning encryption off only stores the wish; no registration is requested from here.
    socket_->setEncryptionWish(on);
    if (on) socket_->reregisterWhenNeedEntryptChange();
}

// ---- the UI layout report's view ----------------------------------------------

std::shared_ptr<const VRLTransportSession::ParticipantMap> VRLTransportSession::activeParticipants() const {
    NLock lk(mutex_);
    // Hands out a shared pointer to a const map, so the caller can go on reading its list after
    // the lock is gone. It is null until a participant list has been set.
    return activeParticipants_;
}
void VRLTransportSession::notifyNotSeenInUI(const long long* uids, size_t count) {
    // The ids are passed on as a bare pointer and count, with no copy made here. With no video
    // delegate set, the notice is dropped.
    if (auto v = videoDelegate()) v->notifyNotSeenInUI(uids, count);
}
void VRLTransportSession::notifySelfDisplayed(bool displayed) {
    if (auto v = videoDelegate()) v->notifySelfDisplayed(displayed);
}
std::vector<long long> VRLTransportSession::receiveQueueUids() const {
    NLock lk(mutex_);
    // Lists video queues only: a member with just an audio or data queue is missing. The ids are a
    // snapshot in no particular order, and a queue may be gone by the time its mode is asked for.
    std::vector<long long> out;
    out.reserve(videoQIns_.size());
    for (const auto& kv : videoQIns_) out.push_back(kv.first);
    return out;
}
std::optional<int> VRLTransportSession::receiveQueueMode(long long uid) {
    NLock lk(mutex_);
    // Uses find because operator[] would insert a null queue for an unknown uid. An empty result
    // means there is no video queue, which keeps that case apart from every mode value.
    auto it = videoQIns_.find(uid);
    if (it == videoQIns_.end()) return std::nullopt;
    return it->second->videoRequestMode();
}
void VRLTransportSession::setReceiveQueueMode(long long uid, int mode) {
    std::shared_ptr<VRLVideoQueueIn> q;
    // The loop body runs once with the mutex held, and setUnlock then ends both the lock and the
    // loop. The mode is set after that, outside mutex_, because a queue can call back into the
    // session as its delegate. The shared_ptr copy keeps the queue alive even if it leaves the map
    // in between; an unknown uid is ignored.
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        auto it = videoQIns_.find(uid);
        if (it != videoQIns_.end()) q = it->second;
    }
    if (q) q->setVideoRequestMode(mode);
}
void VRLTransportSession::sendStreamRequest(const shared_const_buffer& payload) {
    // Needs a named local, since send takes the message by non-const reference.
    VRLUdpMessage msg = makeMessage(VRLUdpMessageTypeStreamRequest, 0, payload);
    send(msg);
}
size_t VRLTransportSession::receiveQueueCountForTesting() const {
    NLock lk(mutex_);
    // Counts queues, not members: one member with audio, video and data queues adds 3. A single
    // lock spans the three sizes, so the sum belongs to one moment.
    return audioQIns_.size() + videoQIns_.size() + dataQIns_.size();
}
