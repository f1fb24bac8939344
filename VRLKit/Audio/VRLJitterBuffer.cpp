/*
 * Puts the Opus frames of one sender in sequence order and hands out at most one per request,
 * adapting the number of frames held back to how evenly they arrive. putFrame sorts frames in and
 * turns late ones into log marks; getFrame answers playback with a frame, a repeat of the last one
 * or nothing. Playback waits until half the target length is queued, then plays, and accelerates
 * while too much is queued. Repeated empty requests raise the target, and a timer driven by
 * putFrame lowers it. Both sides write a code per sequence number into seqLog_, the source of the
 * loss rate and the closing log text; lock_ guards this shared state.
 */
#include "VRLKit/Audio/VRLJitterBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Bounds for the target length, counted in frames. emptyThreshold is the number of requests on an
// empty queue, within one timer period, that sends playback back to Waiting with a longer target.
struct Preset {
    int maxLength;
    int minLength;
    int emptyThreshold;
    int timerPeriodS;
};
constexpr Preset kPresetMode1 = {30, 2, 4, 4};
constexpr Preset kPresetMode2 = {20, 2, 5, 3};
constexpr Preset kPresetMode3 = {45, 4, 3, 5};

constexpr int kMsPerSecond = 1000;
// Loss is measured over this many sequence numbers every this many requests.
constexpr int kLossWindow = 100;
constexpr int kLossSmoothing = 4;  // new = (count + 4 * old) / 5
// A late frame's log is written for every this many sequence numbers.
constexpr int kLateLogEvery = 16;
// Frames that arrive in a burst the buffer cannot absorb start acceleration.
constexpr int kAccelerateMinQueue = 13;
constexpr int kAccelerateStopQueue = 4;
constexpr int kFastPlayDivisorMin = 20;
constexpr int kMaxFastPlayLevel = 6;
// A payload this small is a DTX silence frame.
constexpr size_t kSilencePayloadBytes = 3;
constexpr int kJumpLimit = 10;    // larger gaps are jumped over at once
constexpr int kRepeatLimit = 1;   // repeat counts 0 and 1 repeat the frame
constexpr int kLongWaitCodeMin = 120;
constexpr int kLongWaitReach = 20;
constexpr int kWaitResetCount = 100;
constexpr int kWaitMarkStep = 5;
constexpr int kWaitMarkFrom = 105;
constexpr uint32_t kLogChanceOneIn = 3;

// Signed distance from b to a across the 16-bit wrap: a = -32768 and b = 32767 give 1, so the
// frame after the wrap still counts as newer. A plain comparison would treat it as very old.
int16_t serialDiff(int16_t a, int16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b)); }

void appendLetters(std::string& out, int8_t code) {
    switch (code) {
        case VRLJitterBuffer::kSeqNone: out += '0'; return;
        case VRLJitterBuffer::kSeqFec: out += 'f'; return;
        case VRLJitterBuffer::kSeqFecLate: out += 'F'; return;
        case VRLJitterBuffer::kSeqConcealed: out += 'n'; return;
        case VRLJitterBuffer::kSeqConcealedLate: out += 'N'; return;
        case VRLJitterBuffer::kSeqRepeated: out += 'r'; return;
        case VRLJitterBuffer::kSeqRepeatedLate: out += 'R'; return;
        case VRLJitterBuffer::kSeqDropped: out += 'd'; return;
        case VRLJitterBuffer::kSeqEmptyRepeat: out += "1-"; return;
        case VRLJitterBuffer::kSeqEmptyNothing: out += "1--"; return;
        case VRLJitterBuffer::kSeqLongWaits: out += 'u'; return;
        default: break;
    }
    // Negative codes are written by putFrame for frames that came after their number had passed;
    // how late they were is lost in the text.
    if (code < 0) {
        out += 'O';
    } else if (code >= VRLJitterBuffer::kSeqPlayed && code <= VRLJitterBuffer::kSeqFastPlayBase + kMaxFastPlayLevel) {
        out += static_cast<char>('0' + code);
    } else if (code >= VRLJitterBuffer::kSeqWaitBase) {
        out += "1w";
        // Longer waits show as more underscores, one for every kWaitMarkStep codes above the base.
        if (code >= kWaitMarkFrom) out.append(std::max(1, (code - VRLJitterBuffer::kSeqWaitBase) / kWaitMarkStep), '_');
    } else {
        out += '?';
    }
}

}  // namespace

VRLJitterBuffer::VRLJitterBuffer() {
    std::memset(seqLog_, 0, sizeof(seqLog_));
    timerTick();
    lastTimerTime_ = vrl::KitClock::wallMs();
}

VRLJitterBuffer::~VRLJitterBuffer() {
    int first = 0;
    std::string text;
    {
        // buildLogText rewrites entries of seqLog_, so it needs the lock; the slower log and
        // console output follows after the release.
        vrl::RecursiveLockGuard lk(lock_);
        text = buildLogText(first);
    }
    const unsigned short last = static_cast<uint16_t>(lastSeq_);
    VRL_LOGI("AudioLog of %lld (%d-%hu):\n%s", uid_, first, last, text.c_str());
    std::printf("AudioLog of %lld (%d-%hu):\n%s\n", uid_, first, last, text.c_str());
    std::fflush(stdout);
    reportSequenceLog(text);
}

void VRLJitterBuffer::setUid(long long uid) {
    vrl::RecursiveLockGuard lk(lock_);
    uid_ = uid;
}

void VRLJitterBuffer::setCallQuality(std::shared_ptr<VRLCallQuality> quality) {
    vrl::RecursiveLockGuard lk(lock_);
    callQuality_ = std::move(quality);
}

bool VRLJitterBuffer::isWaiting() const { return getState() == Waiting; }
bool VRLJitterBuffer::isAccelerating() const { return getState() == Accelerating; }

int VRLJitterBuffer::getState() const {
    vrl::RecursiveLockGuard lk(lock_);
    return state_;
}

int VRLJitterBuffer::bufferLength() const {
    vrl::RecursiveLockGuard lk(lock_);
    return bufferLength_;
}

int VRLJitterBuffer::queuedFramesForTesting() const {
    vrl::RecursiveLockGuard lk(lock_);
    return static_cast<int>(queue_.size());
}

int16_t VRLJitterBuffer::lastSeq() const {
    vrl::RecursiveLockGuard lk(lock_);
    return lastSeq_;
}

int VRLJitterBuffer::videoExtra() const {
    vrl::RecursiveLockGuard lk(lock_);
    return videoExtra_;
}

int8_t VRLJitterBuffer::seqCode(int16_t seqid) const {
    vrl::RecursiveLockGuard lk(lock_);
    return seqLog_[static_cast<uint16_t>(seqid)];
}

// Changes only the limits; the current target stays until the next timer tick or underrun applies
// them. An unknown mode leaves the old limits in place.
void VRLJitterBuffer::setAudioPreferredMode(VRLCallAudioPreferredMode mode) {
    const Preset* p = nullptr;
    switch (mode) {
        case VRLCallAudioPreferredMode1: p = &kPresetMode1; break;
        case VRLCallAudioPreferredMode2: p = &kPresetMode2; break;
        case VRLCallAudioPreferredMode3: p = &kPresetMode3; break;
    }
    if (!p) return;
    {
        vrl::RecursiveLockGuard lk(lock_);
        maxLength_ = p->maxLength;
        minLength_ = p->minLength;
        emptyThreshold_ = p->emptyThreshold;
        timerPeriod_ = p->timerPeriodS;
    }
}

void VRLJitterBuffer::setExtraForVideoDelay(int extra) {
    if (extra < 0) {
        VRL_LOGW("incorrect jitter buffer extra:%d for video delay", extra);
        return;
    }
    if (extra > kMaxVideoExtra) {
        VRL_LOGW("too large jitter buffer extra:%d for video delay, max = 20", extra);
        extra = kMaxVideoExtra;
    }
    vrl::RecursiveLockGuard lk(lock_);
    // Can only raise the extra; timerTick takes it down again by one frame per period, so a caller
    // that still needs it has to renew it.
    videoExtra_ = std::max(videoExtra_, extra);
}

// Shortens the target when the past period had frames to spare. minRun_ is the shortest unbroken
// run of frames getFrame saw while Playing, so a value of 2 or more means the queue never came
// close to running dry. Switching to Accelerating lets getFrame play off the surplus.
void VRLJitterBuffer::timerTick() {
    if (minRun_ >= 2 && minRun_ != kNoRun && bufferLength_ > minLength_ + videoExtra_) {
        int step;
        // Short buffers shrink carefully: length 9 loses 1 whatever the run. Length 12 loses 1 for
        // a run of 3, 2 for a run of 5 and 3 from a run of 6 upwards.
        if (bufferLength_ < 10) {
            step = 1;
        } else if (minRun_ > 7) {
            step = 3;
        } else {
            step = (minRun_ - 2) / 2 + 1;
        }
        bufferLength_ = static_cast<int16_t>(bufferLength_ - step);
        state_ = Accelerating;
        if (vrl::Random::chance(1, kLogChanceOneIn)) {
            VRL_LOGI("decrease bufferlength of %lld -->: %d. extraVideo:%d (1/3)", uid_, bufferLength_, videoExtra_);
        }
        reportJitterLength(bufferLength_);
    }
    // kNoRun stands for a period without any Playing request, which must not count as proof of a
    // surplus. Clearing the two counters limits underruns and their growing steps to a single
    // period.
    minRun_ = kNoRun;
    emptyCount_ = 0;
    increaseCount_ = 0;
    if (videoExtra_ > 0) --videoExtra_;
}

// Runs on arriving frames, so the target is not shortened while nothing comes in, and a long pause
// is followed by one tick, not by several.
void VRLJitterBuffer::runTimerIfDue() {
    const int64_t now = vrl::KitClock::wallMs();
    if (now - lastTimerTime_ >= static_cast<int64_t>(timerPeriod_) * kMsPerSecond) {
        timerTick();
        lastTimerTime_ = now;
    }
}

void VRLJitterBuffer::putFrame(std::shared_ptr<VRLBufferFrame> frame) {
    if (!frame) return;
    frame->arrivalMs = vrl::KitClock::steadyMs();
    {
        vrl::RecursiveLockGuard lk(lock_);
        const int16_t seq = frame->seqid;
        const int16_t d = serialDiff(seq, lastSeq_);
        // The number has already been passed, so the frame is not queued and only its log entry
        // changes.
        if (hasLastSeq_ && d <= 0) {
            if (seq % kLateLogEvery == 0) VRL_LOGD("receive seqid:%d < last:%d", seq, lastSeq_);
            int8_t& c = code(seq);
            if (c == kSeqNone) {
                // A passed number without a code gets its lateness as a negative value: d = 0
                // gives -1, d = -3 gives -4, limited at kSeqLateMin. The extra 1 keeps it apart
                // from kSeqNone.
                c = static_cast<int8_t>(std::max<int>(d - 1, kSeqLateMin));
            } else if (c == kSeqFec || c == kSeqConcealed || c == kSeqRepeated) {
                // Relies on each late code following directly after its normal one. The change
                // also takes the number out of getFrame's loss count, since the frame was delayed
                // and not lost.
                c = static_cast<int8_t>(c + 1);
            }
        } else {
            auto it = queue_.end();
            bool duplicate = false;
            // Searches from the back because frames mostly arrive in order. With 5, 6, 9 queued,
            // frame 7 stops behind 6 and goes in before 9; an equal number is a duplicate and is
            // discarded.
            while (it != queue_.begin()) {
                const int16_t cmp = serialDiff((*(it - 1))->seqid, seq);
                if (cmp == 0) {
                    duplicate = true;
                    break;
                }
                if (cmp < 0) break;
                --it;
            }
            if (!duplicate) {
                // Taken before the move empties the pointer; the frame itself lives on in the
                // queue.
                const VRLBufferFrame& newest = *frame;
                queue_.insert(it, std::move(frame));
                // The first start counts only the burst that completes it:
                // frames of an earlier, incomplete group would otherwise be
                // played first and hold every later frame back by the time
                // they waited.
                if (state_ == Waiting && !hasLastSeq_) dropFramesBeforeTheNewestBurst(newest);
                if (queue_.size() > static_cast<size_t>(kMaxQueuedFrames)) {
                    // Cuts the oldest frames, so playback resumes nearer to the newest; getFrame
                    // then handles the hole like any other gap.
                    queue_.erase(queue_.begin(), queue_.begin() + kOverflowCut);
                }
            }
            if (state_ == Waiting && !queue_.empty() && static_cast<int>(queue_.size()) >= bufferLength_ / 2) {
                state_ = Playing;
                // Placing lastSeq_ just before the head makes the next request see a distance of
                // 1, so numbers missed during the wait are not concealed one by one. With 120 at
                // the head it becomes 119.
                lastSeq_ = static_cast<int16_t>(queue_.front()->seqid - 1);
                hasLastSeq_ = true;
            }
        }
        runTimerIfDue();
    }
}

// Judges by arrival time, not by sequence number. The newest frame lies inside the span and
// survives; without a known frame duration nothing is dropped.
void VRLJitterBuffer::dropFramesBeforeTheNewestBurst(const VRLBufferFrame& newest) {
    const int frameMs = newest.context ? newest.context->frameMs() : 0;
    if (frameMs <= 0) return;
    const int64_t from = newest.arrivalMs - static_cast<int64_t>(kBurstSpanFrames) * frameMs;
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [from](const std::shared_ptr<VRLBufferFrame>& f) { return f->arrivalMs < from; }),
                 queue_.end());
}

// Hands out the last frame up to twice, then nothing, as its repeatCount goes 0, 1, 2. The code
// goes to lastSeq_, so a caller filling a gap must advance lastSeq_ first; on an empty queue the
// entry of the last played frame is overwritten.
std::shared_ptr<VRLBufferFrame> VRLJitterBuffer::repeatLast(int8_t repeatCode, int8_t nothingCode) {
    const int before = lastFrame_ ? lastFrame_->repeatCount : kRepeatLimit + 1;
    if (lastFrame_) ++lastFrame_->repeatCount;
    if (before <= kRepeatLimit) {
        code(lastSeq_) = repeatCode;
        return lastFrame_;
    }
    code(lastSeq_) = nothingCode;
    return nullptr;
}

std::shared_ptr<VRLBufferFrame> VRLJitterBuffer::getFrame() {
    vrl::RecursiveLockGuard lk(lock_);
    ++getCount_;
    if (getCount_ % kLossWindow == 0) {
        int lost = 0;
        for (int k = 0; k < kLossWindow; ++k) {
            const int8_t c = code(lastSeq_ - k);
            // Numbers whose frame came late carry other codes and are left out. Over 100 numbers
            // the count is a percentage: 10 lost with an old rate of 20 gives (10 + 80) / 5 = 18.
            if (c == kSeqNone || c == kSeqFec || c == kSeqConcealed || c == kSeqRepeated) ++lost;
        }
        const int rate = (lost + kLossSmoothing * lossRate_.load()) / (kLossSmoothing + 1);
        lossRate_.store(rate);
        reportLossRate(rate);
    }

    if (state_ == Waiting) {
        int8_t& c = code(lastSeq_);
        if (c < kSeqWaitBase) {
            c = kSeqWaitBase;
        } else if (c < kSeqWaitMax) {
            ++c;
        }
        // Once playing has begun, every request answered while waiting puts
        // one more frame of silence ahead of the queued frames.
        if (lastFrame_ && lastFrame_->context) addedDelayMs_.fetch_add(lastFrame_->context->frameMs());
        const int before = waitCount_++;
        // The 101st waiting request in a row returns the target to its initial length, so a stream
        // that resumes after a long silence starts without the length gained earlier.
        if (before >= kWaitResetCount) {
            waitCount_ = 0;
            bufferLength_ = kInitialBufferLength;
            reportJitterLength(kInitialBufferLength);
        }
        return nullptr;
    }
    waitCount_ = 0;

    if (state_ == Playing) {
        int run = 0;
        // Counts the frames playable without a gap: after 40, a queue of 41, 42, 44 gives 2.
        for (const auto& f : queue_) {
            if (f->seqid != static_cast<int16_t>(lastSeq_ + run + 1)) break;
            ++run;
        }
        minRun_ = static_cast<int16_t>(std::min<int>(minRun_, run));
    }

    if (queue_.empty()) {
        if (++emptyCount_ >= emptyThreshold_) {
            // The step grows with each underrun in the same timer period: a length of 5 goes to 6,
            // then to 8, up to the mode's maximum plus the video extra.
            bufferLength_ = static_cast<int16_t>(
                std::min<int>(bufferLength_ + increaseCount_ + 1, maxLength_ + videoExtra_));
            if (vrl::Random::chance(1, kLogChanceOneIn)) {
                VRL_LOGI("increase bufferlength of %lld for empty buffer-->: %d. extraVideo:%d (1/3)", uid_,
                         bufferLength_, videoExtra_);
            }
            state_ = Waiting;
            // Stays the minimum until the next tick, which therefore cannot shorten the target
            // right after an underrun.
            minRun_ = 0;
            emptyCount_ = 0;
            ++increaseCount_;
            reportJitterLength(bufferLength_);
        }
        if (lastFrame_ && lastFrame_->context) addedDelayMs_.fetch_add(lastFrame_->context->frameMs());
        return repeatLast(kSeqEmptyRepeat, kSeqEmptyNothing);
    }

    std::shared_ptr<VRLBufferFrame> h = queue_.front();
    const int16_t d = serialDiff(h->seqid, lastSeq_);
    if (hasLastSeq_ && d < 0) {
        // A head behind the last frame handed out can never play in order;
        // keeping it would block every later frame until the overflow cut.
        queue_.pop_front();
        return nullptr;
    }
    if (hasLastSeq_ && (d > kJumpLimit || state_ == Accelerating)) {
        // Gives up the missing numbers at once. Writing kSeqNone counts them as lost and wipes
        // codes left from before the 16-bit numbers wrapped.
        for (int k = 1; k < d; ++k) code(lastSeq_ + k) = kSeqNone;
    } else if (hasLastSeq_ && d >= 3 && state_ == Playing) {
        // Fills a gap of 2 to 9 missing frames one number per request while the head stays queued.
        // From 50 to a head of 60, numbers 51 and 52 repeat the last frame, 53 yields nothing, 54
        // to 58 are jumped over, and the next request restores 59 from the data in 60.
        lastSeq_ = static_cast<int16_t>(lastSeq_ + 1);
        std::shared_ptr<VRLBufferFrame> again = repeatLast(kSeqRepeated, kSeqConcealed);
        if (!again) {
            // lastSeq_ + 1 .. h - 2 are jumped over; the next request sees d = 2.
            const int16_t target = static_cast<int16_t>(h->seqid - 2);
            const int gap = serialDiff(target, lastSeq_);
            for (int k = 1; k <= gap; ++k) code(lastSeq_ + k) = kSeqNone;
            lastSeq_ = target;
        }
        return again;
    }
    if (hasLastSeq_ && d == 2) {
        // Exactly one frame is missing, and the head may carry its FEC data. This also applies
        // while accelerating, where it replaces the kSeqNone written above.
        h->fecFirst = true;
        code(h->seqid - 1) = kSeqFec;
    }

    lastSeq_ = h->seqid;
    hasLastSeq_ = true;
    lastFrame_ = h;
    code(lastSeq_) = kSeqPlayed;
    const int n = static_cast<int>(queue_.size());
    const int t = bufferLength_;
    // n still includes the head. A target of 5 accelerates from 13 queued frames, a target of 8
    // from 17; it ends once fewer than the target or at most 4 are queued.
    if (n >= kAccelerateMinQueue && n > 2 * t && state_ == Playing) {
        state_ = Accelerating;
        minRun_ = 0;
        accelerate(*h, n);
    } else if (n < t) {
        state_ = Playing;
    } else if (n <= kAccelerateStopQueue) {
        if (state_ == Accelerating) state_ = Playing;
    } else if (state_ == Accelerating) {
        accelerate(*h, n);
    }
    queue_.pop_front();
    return h;
}

void VRLJitterBuffer::accelerate(VRLBufferFrame& h, int queued) {
    // With a target of up to 10 frames the divisor is 20, so 13 queued frames give level 0 and 45
    // give level 2.
    const int level = std::min(queued / std::max(kFastPlayDivisorMin, 2 * static_cast<int>(bufferLength_)),
                               kMaxFastPlayLevel);
    const bool silence = h.payload.size() <= kSilencePayloadBytes;
    // Leaving out silence shortens the delay without cutting speech: one number in 15 at level 0,
    // one in 5 at level 1, every second at level 2 and all silence above that. A dropped frame is
    // still returned, marked with skip.
    const bool drop = silence && (level > 2 || (level == 0 && h.seqid % 15 == 0) ||
                                  (level == 1 && h.seqid % 5 == 0) || (level == 2 && h.seqid % 2 == 0));
    if (drop) {
        h.skip = true;
        code(h.seqid) = kSeqDropped;
        if (h.context) takeBackAddedDelay(h.context->frameMs());
    } else {
        h.fastPlayLevel = level;
        code(h.seqid) = static_cast<int8_t>(kSeqFastPlayBase + level);
    }
}

void VRLJitterBuffer::takeBackAddedDelay(int ms) {
    // Every writer holds the lock, so the read and the store cannot interleave.
    addedDelayMs_.store(std::max(0, addedDelayMs_.load() - ms));
}

// Covers the unsigned numbers from the first used entry after 0 up to, but not including, the last
// one. The caller must hold lock_, as entries are rewritten.
std::string VRLJitterBuffer::buildLogText(int& first) {
    const int last = static_cast<uint16_t>(lastSeq_);
    first = last;
    for (int i = 1; i < last; ++i) {
        if (seqLog_[i] != 0) {
            first = i;
            break;
        }
    }
    // Joins long waits that lie close together: codes of 120 or more at 200 and 210 both become
    // kSeqLongWaits, and the search goes on from 210. A long wait with no other in the next 19
    // numbers keeps its own code unless it was already joined to an earlier one.
    for (int i = first; i < last; ++i) {
        const int8_t c = seqLog_[i];
        if (c != kSeqLongWaits && c < kLongWaitCodeMin) continue;
        const int reach = std::min(last, i + kLongWaitReach);
        for (int j = i + 1; j < reach; ++j) {
            if (seqLog_[j] >= kLongWaitCodeMin) {
                seqLog_[i] = kSeqLongWaits;
                seqLog_[j] = kSeqLongWaits;
                i = j - 1;  // the scan continues at j
                break;
            }
        }
    }
    std::string text;
    for (int i = first; i < last; ++i) appendLetters(text, seqLog_[i]);
    return text;
}

std::string VRLJitterBuffer::eventLogTextForTesting() {
    vrl::RecursiveLockGuard lk(lock_);
    int first = 0;
    return buildLogText(first);
}
