// The engine's hot paths: each captured buffer, each encoded frame, each
// received frame, each playout request, and the per-member queries.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "VRLKit/Audio/Device/VRLAudioDeviceVolumeDelegate.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Audio/VRLAudioEnginePolicy.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Moves audio between the device, the sessions and the transport. A captured buffer gets a frame
// length and quality and goes to the capture session, and outputAudioData hands encoded frames to
// the transport. A received frame goes to its sender's session, made on the first admitted frame,
// and the mix pulls PCM from these sessions and the external streams for playout. The device
// callbacks read transport, capture session and mixer by atomic load, while the session and stream
// maps need mutex_. Most entry points do nothing, or answer silence or an error, unless running_
// is set.
constexpr const char* kRobotPrefix = "804";
constexpr int kSlowMixMs = 10;
constexpr int kMutedPlayoutLogEvery = 100;
// Measured in wall-clock milliseconds against the stream's own getDataValidTime, in
// requestDataFromAudioInsOfSize.
constexpr int64_t kExternalStallMs = 30000;
constexpr int kParticipantLogOneIn = 5;
constexpr int kStoppedLogOneIn = 50;
constexpr int kExternalLogOneIn = 50;

// One stamp for the whole process, so the minimum gap between microphone restarts holds across
// engines, not per engine. Zero means that no restart has happened yet.
std::atomic<int64_t>& lastForcedRestart() {
    static std::atomic<int64_t> t{0};
    return t;
}

}  // namespace

// Chooses frame length and quality anew for each buffer, then lets the capture session process it.
// The level meter comes before the running check, so it already works on a prepared engine that
// has not started; muting stops the meter but not the rest of the path.
void VRLAudioEngine::onNewAudioRecordingData(OXAudioBuffer& buffer) {
    if (prepared_ && !muted_ && levelMeterDelegate && buffer.data)
        levelMeterDelegate->setAudioFrameVolume(static_cast<char*>(buffer.data), static_cast<int>(buffer.bytes));
    // The local shared pointers keep transport and session alive through this callback, even if
    // another thread replaces the members meanwhile.
    auto transport = std::atomic_load(&transport_);
    auto out = std::atomic_load(&sessionOut_);
    if (!running_ || !transport || !out) return;
    auto ctx = std::make_shared<VRLAudioFrameContext>();
    int bitrate = transport->suggestedAudioBitrate();
    // Doubled before the choice is made, so a suggested 32000 is judged as 64000.
    if (mediaType == 1) bitrate *= 2;
    vrl::audio::FrameChoiceInput in;
    in.bitrate = bitrate;
    // The previous choice is fed back in, so each decision can depend on the one before it;
    // lastFrameMs_ must therefore be updated below for every buffer.
    in.lastFrameMs = lastFrameMs_;
    in.callMode = callMode;
    in.echoCancelActive = echoActive_;
    in.lowEndDevice = isLowEndDevice ? isLowEndDevice() : false;
    in.cpuHigh = transport->isCPUHigh();
    in.muted = muted_;
    in.voiceActive = out->isVadActive();
    in.participants = participantCount_;
    const auto choice = vrl::audio::chooseFrame(in);
    uint8_t mark = 0;
    // The frame length travels with the frame as a context flag. A length without a mark is only
    // logged, and the buffer is still processed with no flag set here.
    if (vrl::audio::frameMsMark(choice.frameMs, mark)) {
        ctx->setFlag(static_cast<VRLAudioExtraAttribute>(mark));
    } else {
        VRL_LOGW("incorrect audioFrameMs");
    }
    lastFrameMs_ = choice.frameMs;
    out->setAudioQuality(choice.quality);
    // Written before the session gets the buffer, so the dump holds the capture as it arrived.
    if (buffer.data) recordDump_.write(buffer.data, buffer.bytes);
    if (!out->processNewAudioCaptureData(buffer, ctx)) {
        VRL_LOGI("restarting audio device by mic timestamp wrong.");
        restartMicrophone();
    }
}

// Re-selects the current microphone on a separate thread, at most once per kMicRestartMinGapMs.
// The open flag is tested twice: first to leave early, then again under the lock that also guards
// the thread's start, because Stop may have closed it in between.
void VRLAudioEngine::restartMicrophone() {
    {
        vrl::LockGuard l(micRestartMutex_);
        if (!micRestartOpen_) return;
    }
    // With a last restart at 5000, a fault at 5600 is dropped and one at 6000 goes on. A now of
    // 4000 also goes on, as it lies before the stamp.
    const int64_t now = vrl::KitClock::steadyMs();
    int64_t last = lastForcedRestart().load();
    // A stamp ahead of now comes from a clock that was set back (a test's
    // settable clock); it blocks nothing.
    if (last != 0 && now >= last && now - last < kMicRestartMinGapMs) return;
    // Two callbacks may both pass the gap check with the same stamp; the exchange lets only one of
    // them win, and the other leaves the restart to it.
    if (!lastForcedRestart().compare_exchange_strong(last, now)) return;
    ++micRestarts_;
    // The device pointer is copied under mutex_ and the lock released before micRestartMutex_ is
    // taken, so the two are never nested here.
    std::shared_ptr<OXAudioDevice> dev;
    {
        vrl::RecursiveLockGuard lock(mutex_);
        dev = device_;
    }
    if (!dev) return;
    auto manager = deviceManager.lock();
    // On its own thread so that the capture callback never waits on device
    // calls; the thread holds the device and the manager until it is done.
    // The engine owns it and joins it in Stop.
    vrl::LockGuard l(micRestartMutex_);
    if (!micRestartOpen_) return;
    if (micRestartThread_.joinable()) {
        // The previous re-selection is still at work: it serves this fault too.
        if (!micRestartThread_.finished()) return;
        // A finished thread stays joinable until it is joined, so it is collected here before the
        // member takes a new one. The join is short because the thread has already finished its
        // work.
        micRestartThread_.join();
    }
    micRestartThread_ = VRLThread(
        "MicRestart", [dev, manager] { dev->setMicrophone(dev->getMicrophone()); }, VRLThread::Uses::kOnlyWhatItHolds);
}

bool VRLAudioEngine::microphoneRestartBusyForTesting() {
    vrl::LockGuard l(micRestartMutex_);
    return micRestartThread_.joinable() && !micRestartThread_.finished();
}

// Answers -1 when the engine is stopped, no transport is set or the context is null; otherwise the
// transport's own result.
int VRLAudioEngine::outputAudioData(shared_const_buffer payload, std::shared_ptr<VRLAudioFrameContext> context,
                                    short seqid) {
    auto transport = std::atomic_load(&transport_);
    if (!running_ || !transport || !context) return -1;
    return transport->sendAudioData(payload, context->toData(), seqid);
}

// Posts the level to the main queue. The captured shared pointer keeps the engine alive until the
// task runs, which requires that the engine is owned by a shared_ptr. The delegate is read only
// then, so one cleared in the meantime gets no call.
void VRLAudioEngine::reportAudioVolumeOfSelf(int level) {
    if (!running_) return;
    auto self = shared_from_this();
    VRLDispatch::sharedInst().runAsyncOnMainQueue([self, level] {
        if (auto d = self->delegate) d->onAudioVolumeOfSelf(level);
    });
}

void VRLAudioEngine::reportAudioVolume(int level, long long uid) {
    if (!running_) return;
    auto self = shared_from_this();
    VRLDispatch::sharedInst().runAsyncOnMainQueue([self, level, uid] {
        if (auto d = self->delegate) d->onAudioVolume(level, uid);
    });
}

// Finds or makes the sender's session under mutex_, then processes the frame outside it, so that
// this work does not hold up the mix or the lifecycle calls. The local shared pointer keeps the
// session valid even if setActiveParticipants erases it meanwhile.
void VRLAudioEngine::didReceiveAudioData(std::shared_ptr<VRLTransportSession>, shared_const_buffer payload,
                                         shared_const_buffer contextBytes, short seq, long long uid) {
    if (!running_) return;
    auto ctx = VRLAudioFrameContext::initWithData(contextBytes);
    if (!ctx) return;  // a malformed context carries no usable frame
    std::shared_ptr<VRLAudioSessionIn> session;
    {
        vrl::RecursiveLockGuard lock(mutex_);
        auto it = sessionsIn_.find(uid);
        if (it != sessionsIn_.end()) session = it->second;
        if (!session) {
            auto active = activeParticipants_;
            // Only a sender without a session is checked against the participants. A null or empty
            // list filters nobody, so audio that arrives before the list is known still gets a
            // session.
            if (active && !active->empty() && active->find(uid) == active->end()) {
                if (vrl::Random::chance(1, kParticipantLogOneIn)) {
                    std::string all;
                    for (const auto& kv : *active) all += std::to_string(kv.first) + ",";
                    VRL_LOGI("audio engine active-participants cannot find audio from :%lld. size:%ld. \n", uid,
                             static_cast<long>(active->size()));
                    VRL_LOGI("and all participants:%s\n", all.c_str());
                }
                return;
            }
            // The cap refuses new senders only; those that already hold a session go on being
            // served.
            if (sessionsIn_.size() >= kMaxReceiveSessions) {
                if (vrl::Random::chance(1, kParticipantLogOneIn))
                    VRL_LOGW("(1/5) audio engine holds %d receive sessions, drops audio from new sender :%lld",
                             static_cast<int>(sessionsIn_.size()), uid);
                return;
            }
            session = VRLAudioSessionIn::initWithFrom(sampleRate_, frameMs_, uid, callQuality_);
            session->setAudioPreferredMode(static_cast<VRLCallAudioPreferredMode>(preferredMode_));
            session->delegate = std::static_pointer_cast<VRLAudioSessionInDelegate>(shared_from_this());
            if (screenShareOpen_ && static_cast<unsigned long long>(uid) == screenShareUid_) session->isRobot = true;
            // No list accepts everyone, while an empty list accepts nobody. The flag is set before
            // the session enters the map, so the mix never sees a new session with the list not
            // yet applied.
            session->accepted = !acceptList_ || acceptList_->count(uid) > 0;
            sessionsIn_[uid] = session;
        }
    }
    lastAudioReceiveTime = vrl::KitClock::serverMs();
    session->processReceiveAudioData(payload, ctx, seq, uid);
}

// Steps the sender's repeat factor from its previous value and the current loss rate, and stores
// it for the next call and for getJitterBuffersAverageLossRateIns. A sender that is not playing
// starts over from 0, and an unknown one answers 0.
int VRLAudioEngine::requestJitterBufferAudioRepeatFactorOf(std::shared_ptr<VRLTransportSession>, long long uid) {
    auto s = receiveSessionOf(uid);
    if (!s) return 0;
    if (!s->getIsPlaying()) {
        s->repeatFactor = 0;
        return 0;
    }
    s->repeatFactor = vrl::audio::nextRepeatFactor(s->repeatFactor, s->getJitterBufferLostRate());
    return s->repeatFactor;
}

// Drops the sessions of members who left and switches the capture session's DTX by the size of the
// call. A null or empty list only sets the count to 0: sessions and DTX settings stay as they are.
void VRLAudioEngine::setActiveParticipants(std::shared_ptr<const ParticipantMap> participants) {
    if (!running_) return;
    std::vector<long long> uids;
    {
        vrl::RecursiveLockGuard lock(mutex_);
        activeParticipants_ = participants;
        if (!participants || participants->empty()) {
            participantCount_ = 0;
            return;
        }
        participantCount_ = static_cast<int>(participants->size());
        for (auto it = sessionsIn_.begin(); it != sessionsIn_.end();) {
            if (participants->count(it->first) == 0) it = sessionsIn_.erase(it);
            else ++it;
        }
        // The uids are copied out so that the string work below runs without the lock.
        for (const auto& kv : *participants) uids.push_back(kv.first);
    }
    int counted = 0;
    for (long long u : uids) {
        // Matches at the start of the decimal uid only: 80412 is left out, 18045 is counted.
        // participantCount_ above includes both.
        if (std::to_string(u).rfind(kRobotPrefix, 0) != 0) ++counted;
    }
    auto out = std::atomic_load(&sessionOut_);
    if (!out) return;
    // With the default limit of 5, five counted members leave DTX off and a sixth turns it on,
    // with a silence interval that depends on the count.
    if (counted > maxMixNum_) {
        out->dtxEnabled = true;
        out->silenceSendIntervalMs = vrl::audio::silenceHoldMs(counted);
    } else {
        out->dtxEnabled = false;
        out->silenceSendIntervalMs = vrl::audio::kDefaultSilenceHoldMs;
    }
}

void VRLAudioEngine::setAudioAcceptList(std::shared_ptr<const UidSet> list) {
    if (!running_) return;
    std::string accepted;
    {
        // Both steps share one lock: the stored list serves sessions made later by
        // didReceiveAudioData, the loop updates those already there. A sender arriving in between
        // cannot miss the new list.
        vrl::RecursiveLockGuard lock(mutex_);
        acceptList_ = list;
        for (auto& kv : sessionsIn_) {
            kv.second->accepted = !list || list->count(kv.first) > 0;
            if (kv.second->accepted) accepted += std::to_string(kv.first) + ",";
        }
    }
    if (!list) VRL_LOGI("clear audio accept list");
    else if (list->empty()) VRL_LOGI("set audio accept list to empty (Listen to nobody)");
    else VRL_LOGI("set audio accpet list to %s", accepted.c_str());
}

// Collects one PCM block from each session and external stream that has one to give; the answer
// may be empty. The lock is held throughout, so neither map can change under the loops except by
// the removals at the end.
std::vector<shared_const_buffer> VRLAudioEngine::requestDataFromAudioInsOfSize(int bytes) {
    std::vector<shared_const_buffer> answer;
    if (!running_ || bytes <= 0) return answer;
    const int64_t start = vrl::KitClock::steadyMs();
    std::ostringstream detail;
    std::vector<int> removals;
    vrl::RecursiveLockGuard lock(mutex_);
    const int m = maxMixNum_;
    int threshold = 1;
    // Up to the limit, every session gets the threshold 1. Beyond it, the threshold is ranked from
    // the receive levels, where a sender that is not accepted counts as 0 so that it does not take
    // a place from an audible one.
    if (static_cast<int>(sessionsIn_.size()) > m) {
        std::vector<int> levels;
        levels.reserve(sessionsIn_.size());
        for (auto& kv : sessionsIn_) levels.push_back(kv.second->accepted ? kv.second->getRecvLevel() : 0);
        threshold = vrl::audio::mixThreshold(levels, m);
    }
    int64_t last = vrl::KitClock::steadyMs();
    // The entry under -1 holds the time spent waiting for the lock and ranking, since start was
    // taken before the lock.
    detail << -1 << " : " << (last - start) << " , ";
    for (auto& kv : sessionsIn_) {
        auto& s = *kv.second;
        // The accept list gates mixing through the session's own flag.
        s.mixEnabled = s.accepted;
        auto pcm = s.requestDataOfSize(bytes, threshold);
        const int64_t now = vrl::KitClock::steadyMs();
        if (!pcm.empty()) {
            answer.push_back(pcm);
            detail << kv.first << " : " << (now - last) << " , ";
        }
        last = now;
    }
    if (!externalStreams_.empty()) {
        std::vector<char> buf(static_cast<size_t>(bytes));
        const int64_t wall = vrl::KitClock::wallMs();
        for (auto& kv : externalStreams_) {
            auto& s = kv.second;
            if (!s->isValid()) continue;
            if (s->getData(buf.data(), buf.size())) {
                answer.emplace_back(buf.data(), buf.size());
                const int64_t now = vrl::KitClock::steadyMs();
                detail << kv.first << " : " << (now - last) << " , ";
                last = now;
            } else {
                const int64_t t = s->getDataValidTime();
                // A time of 0 never leads to removal. With a last valid time of 1000, the stream
                // is due once the wall clock reads 31000.
                if (t != 0 && wall - t >= kExternalStallMs) removals.push_back(kv.first);
                if (vrl::Random::chance(1, kExternalLogOneIn))
                    VRL_LOGW("(1/50) external audio stream %d %p is valid, but there's no enough data. size:%d",
                             kv.first, static_cast<void*>(s.get()), bytes);
            }
        }
    }
    // Removal waits until the loop is over, because erasing the current entry would invalidate its
    // iterator. It runs with mutex_ held, which the recursive lock allows.
    for (int idx : removals) {
        VRL_LOGW("remove external audio stream index:%d", idx);
        removeExternalAudioStream(idx);
    }
    const int64_t elapsed = vrl::KitClock::steadyMs() - start;
    if (elapsed >= kSlowMixMs) {
        VRL_LOGW("audio engine get to mix and play audio takes more than 10ms: %lld. details:%s,last:%lld,ext size:%d",
                 static_cast<long long>(elapsed), detail.str().c_str(),
                 static_cast<long long>(vrl::KitClock::steadyMs() - last), static_cast<int>(externalStreams_.size()));
    }
    return answer;
}

// Fills the device's buffer with the mix and passes it on in a fixed order: echo reference, copy,
// observers, and only then the speaker mute. Answers the bytes filled, or 0 when there is no
// buffer to fill.
uint64_t VRLAudioEngine::onRequestAudioPlaybackData(OXAudioBuffer& buffer, OXAudioBuffer* copy) {
    const uint64_t bytes = buffer.bytes;
    if (bytes == 0 || !buffer.data) {
        VRL_LOGE("REQUEST playback buffer: wrong buffer size: 0.%lld\n", ownUid());
        return 0;
    }
    auto mixer = std::atomic_load(&mixer_);
    if (!running_ || !mixer) {
        // A stopped engine still answers the full size, with zeros, so the device plays silence
        // instead of whatever the buffer held.
        std::memset(buffer.data, 0, bytes);
        if (vrl::Random::chance(1, kStoppedLogOneIn)) VRL_LOGI("(1/50) audioEngine Stopped");
        return bytes;
    }
    mixer->requestData(static_cast<char*>(buffer.data), static_cast<int>(bytes));
    buffer.timestampMs = vrl::KitClock::wallMs();
    if (echoActive_) {
        // replaceEchoFilter takes echoMutex_ while mutex_ is held, so nothing that takes mutex_
        // may be called inside this block; the opposite order could deadlock.
        vrl::LockGuard echo(echoMutex_);
        if (echoFilter_ && aecConfigured_) {
            echoFilter_->putReferenceAudio(static_cast<const char*>(buffer.data), static_cast<int>(bytes),
                                           buffer.timestampMs);
        } else {
            VRL_LOGW("webrtcAEC3 is nullptr");
        }
    }
    // A copy that is too small is left untouched rather than filled in part.
    if (copy && copy->data && copy->bytes >= bytes) {
        copy->channels = buffer.channels;
        std::memcpy(copy->data, buffer.data, bytes);
    }
    playoutFlow_.inputSample(shared_const_buffer(buffer.data, bytes), buffer.timestampMs);
    if (speakerMuted_) {
        if (++mutedPlayoutCount_ % kMutedPlayoutLogEvery == 0) {
            mutedPlayoutCount_ = 1;
            VRL_LOGI("check_speaker_muted.");
        }
        // Silenced last: the copy and the observers have already received the audible mix, and
        // only the device's buffer becomes zeros. The playback dump is skipped while muted.
        std::memset(buffer.data, 0, bytes);
    } else {
        playbackDump_.write(buffer.data, bytes);
    }
    return bytes;
}

size_t VRLAudioEngine::receiveSessionCountForTesting() {
    vrl::RecursiveLockGuard lock(mutex_);
    return sessionsIn_.size();
}

// Never creates a session; an unknown uid gives null. The returned pointer stays usable after the
// lock is released, even if the session is then removed from the map.
std::shared_ptr<VRLAudioSessionIn> VRLAudioEngine::receiveSessionOf(long long uid) {
    vrl::RecursiveLockGuard lock(mutex_);
    auto it = sessionsIn_.find(uid);
    return it == sessionsIn_.end() ? nullptr : it->second;
}

short VRLAudioEngine::getCurrentPlayingSeqidOf(long long uid) {
    auto s = receiveSessionOf(uid);
    return s ? s->getCurrentSeqid() : 0;
}

short VRLAudioEngine::getCurrentRecordingSeqid() {
    auto s = std::atomic_load(&sessionOut_);
    return s ? static_cast<short>(s->getCurrentSeqid()) : 0;
}

void VRLAudioEngine::setVideoDelayExtra(int ms, long long uid) {
    if (auto s = receiveSessionOf(uid)) s->setVideoDelayExtra(ms);
}

int VRLAudioEngine::getAudioFrameMsOf(long long uid) {
    auto s = receiveSessionOf(uid);
    return s ? s->getAudioFrameMs() : 10;
}

int VRLAudioEngine::getJitterBuffersAddedDelayMs() {
    vrl::RecursiveLockGuard lock(mutex_);
    int most = 0;
    for (auto& kv : sessionsIn_) {
        if (kv.second->getIsPlaying()) most = std::max(most, kv.second->getJitterBufferAddedDelayMs());
    }
    return most;
}

// Averages loss rate plus five per repeat step over the playing sessions, in whole numbers. A
// session with loss 10 and factor 2 counts 20, one with loss 5 and factor 0 counts 5, and together
// they give 12. With nobody playing the answer is 0, which also avoids dividing by zero.
int VRLAudioEngine::getJitterBuffersAverageLossRateIns() {
    vrl::RecursiveLockGuard lock(mutex_);
    int sum = 0, n = 0;
    for (auto& kv : sessionsIn_) {
        if (!kv.second->getIsPlaying()) continue;
        sum += kv.second->getJitterBufferLostRate() + 5 * kv.second->repeatFactor;
        ++n;
    }
    return n == 0 ? 0 : sum / n;
}
