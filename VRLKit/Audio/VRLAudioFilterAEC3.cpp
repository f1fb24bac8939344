/*
 * Removes loudspeaker echo from microphone PCM in place, pairing each 10 ms capture chunk with an
 * equally long chunk of played audio. putReferenceAudio queues that audio and filterAudio draws it
 * out in order through takeFarChunk. The two sides are tied by refTs_, the time of the oldest
 * queued byte, which advances as bytes leave and is 0 while unknown. Both sides compare it with
 * their own time stamps and answer drift by shifting it or emptying the ring. The two locks are
 * taken one after the other, never nested.
 */
#include "VRLKit/Audio/VRLAudioFilterAEC3.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr int kMaxChunkSamples = 960;  // 10 ms at 96 kHz; larger rates pass through
constexpr int kDropPiece = 1024;
// Capture time ahead of (positive) or behind (negative) the reference time.
constexpr long long kBehindWarnMs = -41;
constexpr long long kBehindResetMs = -61;
constexpr long long kLargeLeadMs = 151;
constexpr long long kMediumLeadMs = 91;
constexpr long long kSmallLeadMs = 61;
// The OneIn values are odds for a random draw, which thin out logs and resets when a condition
// lasts for many buffers; the Every values count events instead.
constexpr uint32_t kBehindResetOneIn = 10;
constexpr uint32_t kLargeLeadResetOneIn = 16;
constexpr uint32_t kMediumLeadLogOneIn = 32;
constexpr uint64_t kMediumLeadResetEvery = 100;
constexpr uint64_t kSmallLeadLogEvery = 128;
// Reference overflows.
constexpr int64_t kFullWindowResetMs = 5000;
constexpr int64_t kFullWindowDecayMs = 1000;
constexpr int32_t kTooManyFull = 5;
// Reference time against the times the playout side stamps.
constexpr long long kAheadSlackMs = 20;
constexpr long long kAheadResyncMs = 40;
constexpr long long kBehindSlackMs = 60;
constexpr long long kBehindHardMs = 120;
constexpr uint32_t kTimeLogOneIn = 4;
constexpr uint32_t kAheadResyncOneIn = 10;
constexpr uint64_t kResyncAfterEvents = 400;

// These totals are shared by all instances and are not reset here, so counters() reports on the
// whole process.
std::atomic<uint64_t> gTimeAhead{0};
std::atomic<uint64_t> gTimeBehind{0};
std::atomic<uint64_t> gLargeLead{0};
std::atomic<uint64_t> gMediumLead{0};
// Events since the last resynchronisation (shared, as the totals are).
std::atomic<uint64_t> gAheadSinceResync{0};
std::atomic<uint64_t> gBehindSinceResync{0};
std::atomic<uint64_t> gMediumLeadLogged{0};
std::atomic<uint64_t> gSmallLead{0};

}  // namespace

VRLAudioFilterAEC3::VRLAudioFilterAEC3(int sampleRate)
    : VRLAudioFilterProtocol(sampleRate, false),
      canceller_(webrtc_aec_state_init(sampleRate, 1, 0)),
      reference_(kReferenceChunks * std::max(sampleCount(), 1)) {
    reference_.setSampleRate(sampleRate);
}

VRLAudioFilterAEC3::~VRLAudioFilterAEC3() = default;

// Two bytes per mono sample, rounded down: 76800 bytes at 48000 Hz are 800 ms. The 64-bit product
// keeps large sizes from overflowing.
int VRLAudioFilterAEC3::bytesToMs(int bytes) const {
    return sampleRate_ > 0 ? static_cast<int>(static_cast<int64_t>(bytes) * 1000 / (2 * sampleRate_)) : 0;
}

bool VRLAudioFilterAEC3::active() const {
    vrl::LockGuard g(cancellerLock_);
    return canceller_ != nullptr;
}

int VRLAudioFilterAEC3::referenceBytesForTesting() const {
    vrl::RecursiveLockGuard lk(lock_);
    return reference_.availableDataSize();
}

long long VRLAudioFilterAEC3::referenceTimeForTesting() const {
    vrl::RecursiveLockGuard lk(lock_);
    return refTs_;
}

VRLAudioFilterAEC3::Counters VRLAudioFilterAEC3::counters() {
    return {gTimeAhead.load(), gTimeBehind.load(), gLargeLead.load(), gMediumLead.load()};
}

void VRLAudioFilterAEC3::setDumps(std::shared_ptr<VRLPcmDump> far, std::shared_ptr<VRLPcmDump> near,
                                  std::shared_ptr<VRLPcmDump> output) {
    vrl::LockGuard g(cancellerLock_);
    farDump_ = std::move(far);
    nearDump_ = std::move(near);
    outputDump_ = std::move(output);
}

// Setting refTs_ to 0 marks the time as unknown: checkTiming is skipped until a reference buffer
// with a time stamp sets it again. The lock is recursive because putReferenceAudio calls this
// while holding it.
void VRLAudioFilterAEC3::softReset(bool quiet) {
    if (!quiet) VRL_LOGE("AEC need soft reset. Impl this next version");
    vrl::RecursiveLockGuard lk(lock_);
    VRL_LOGW("AEC need ref-buf reset. now size:%d", reference_.availableDataSize());
    reference_.clean();
    refTs_ = 0;
}

void VRLAudioFilterAEC3::setFixGain(float gainDb) {
    {
        vrl::LockGuard g(cancellerLock_);
        webrtc_aec_state_fixed_gain(canceller_.get(), gainDb);
    }
    VRL_LOGI("set agc fix gain to %f", static_cast<double>(gainDb));
}

void VRLAudioFilterAEC3::enableAgc(bool on) {
    // Built before the lock is taken, so the capture thread waits only for the swap. The
    // capture-output setting is carried over under the lock, where setUsingCaptureOutput cannot
    // change it between the copy and the swap.
    CancellerPtr fresh(webrtc_aec_state_init(sampleRate_, 1, on ? kWebRtcAecFlagAdaptiveGain : 0));
    CancellerPtr old;
    {
        vrl::LockGuard g(cancellerLock_);
        webrtc_aec_output_usage(fresh.get(), usingCaptureOutput_);
        old = std::move(canceller_);
        canceller_ = std::move(fresh);
    }
    // The old canceller is freed here, after any chunk that used it ended.
    VRL_LOGI("%s", on ? "enable agc2" : "disable agc2");
}

void VRLAudioFilterAEC3::setUsingCaptureOutput(bool used) {
    vrl::LockGuard g(cancellerLock_);
    usingCaptureOutput_ = used;
    webrtc_aec_output_usage(canceller_.get(), used);
}

// Hands out exactly chunkBytes of far-end audio. For the first chunk of a buffer it also reports
// the time and fill level from before the read, so ref belongs to the samples returned.
void VRLAudioFilterAEC3::takeFarChunk(char* far, int chunkBytes, bool first, long long& ref,
                                      int& left) {
    vrl::RecursiveLockGuard lk(lock_);
    const int buffered = reference_.availableDataSize();
    if (reference_.hasFrameOfSize(chunkBytes)) {
        if (first) {
            ref = refTs_;
            left = buffered;
        }
        reference_.getFrame(far, chunkBytes);
        // An unknown time must stay 0, since advancing it would make it look valid. A chunk of 960
        // bytes at 48000 Hz moves it by 10 ms.
        if (refTs_ != 0) refTs_ += static_cast<int64_t>(chunkBytes / 2) * 1000 / sampleRate_;
    } else {
        VRL_LOGW("reference ring buffer out of data. left:%d\n", buffered);
        // A remainder shorter than one chunk is thrown away and silence used instead. In this
        // branch ref keeps the caller's 0, so no timing check follows a dry first chunk.
        if (buffered > 0) reference_.getData(nullptr, buffered);
        std::memset(far, 0, static_cast<size_t>(chunkBytes));
    }
}

// Sorts the lead of the capture time over the reference time into bands, tested from the widest
// down so that each difference meets one branch. Differences from -40 to 60 ms are accepted
// silently. Called without lock_ held; softReset takes it for itself.
void VRLAudioFilterAEC3::checkTiming(long long inputTs, long long ref, int left) {
    const long long diff = inputTs - ref;
    const long long now = vrl::KitClock::wallMs();
    if (diff <= kBehindWarnMs) {
        VRL_LOGW("AEC: should not happen: input time is much smaller (%lld ms) than ref time. "
                 "in:%lld, ref:%lld,ref left size:%d, curr:%lld",
                 diff, inputTs, ref, left, now);
        // The warning starts at -41 ms but a reset is possible only from -61 ms, and then for
        // about one buffer in ten.
        if (diff <= kBehindResetMs && vrl::Random::chance(1, kBehindResetOneIn)) softReset(false);
    } else if (diff >= kLargeLeadMs) {
        gLargeLead.fetch_add(1);
        VRL_LOGE("AEC: input time is much larger (%lld ms) than ref time. in:%lld, ref:%lld,ref "
                 "left size:%d, curr:%lld",
                 diff, inputTs, ref, left, now);
        if (vrl::Random::chance(1, kLargeLeadResetOneIn)) softReset(false);  // also clears refTs
    } else if (diff >= kMediumLeadMs) {
        // Only the sampled events are counted, so the 100 needed for a reset stand for roughly
        // 3200 buffers in this band.
        if (vrl::Random::chance(1, kMediumLeadLogOneIn)) {
            gMediumLead.fetch_add(1);
            VRL_LOGW("AEC: (1/32) input time is much larger (%lld ms) than ref time. in:%lld, "
                     "ref:%lld,ref left size:%d, curr:%lld",
                     diff, inputTs, ref, left, now);
            if (gMediumLeadLogged.fetch_add(1) + 1 >= kMediumLeadResetEvery) {
                gMediumLeadLogged.store(0);
                softReset(true);
            }
        }
    } else if (diff >= kSmallLeadMs) {
        // fetch_add returns the old value, so the first event is logged and then every 128th.
        if (gSmallLead.fetch_add(1) % kSmallLeadLogEvery == 0) {
            VRL_LOGI("AEC: (1/128) input time is larger (%lld ms) than ref time. in:%lld, "
                     "ref:%lld,ref left size:%d, curr:%lld",
                     diff, inputTs, ref, left, now);
        }
    }
}

// Works through the buffer chunk by chunk and writes each result back over its input. The shorter
// overloads pass an inputTs of 0, so the timing check does not run for them.
void VRLAudioFilterAEC3::filterAudio(char* data, int bytes, bool, long long inputTs, int delayMs) {
    const int c = sampleCount();
    if (data == nullptr || bytes <= 0 || c <= 0) return;
    const int chunks = (bytes / 2) / c;
    // A size that is not a whole number of chunks is refused before anything changes: at 48000 Hz
    // a chunk is 960 bytes, so 1920 gives two chunks and 2000 is left as it is.
    if ((bytes / 2) % c != 0) {
        VRL_LOGW("filter AEC3 不能处理的size：%d.sample:%d, cnt:%d,frames:%d", bytes, bytes / 2, c,
                 chunks);
        return;
    }
    if (c > kMaxChunkSamples) return;  // no canceller exists for such rates

    // Fixed stack arrays avoid allocating on the capture thread; the size check above keeps the
    // copies within them. Copying also gives the canceller aligned samples, which a char pointer
    // does not promise.
    std::array<int16_t, kMaxChunkSamples> nearEnd;
    std::array<int16_t, kMaxChunkSamples> farEnd;
    const int chunkBytes = c * 2;
    long long ref = 0;
    int left = 0;
    for (int k = 0; k < chunks; ++k) {
        char* chunk = data + static_cast<size_t>(k) * chunkBytes;
        std::memcpy(nearEnd.data(), chunk, static_cast<size_t>(chunkBytes));
        takeFarChunk(reinterpret_cast<char*>(farEnd.data()), chunkBytes, k == 0, ref, left);
        // One check per buffer is enough, as inputTs describes its first sample. It needs both
        // times to be known.
        if (k == 0 && inputTs != 0 && ref != 0) checkTiming(inputTs, ref, left);

        // Locked per chunk rather than per buffer, so a setting waits for one chunk at most. A
        // canceller replaced in the middle of a buffer takes over from the next chunk.
        vrl::LockGuard g(cancellerLock_);
        // The reference chunk has already been taken at this point, so the ring keeps draining
        // even without a canceller.
        if (!canceller_) {
            if (!refusalLogged_) {
                refusalLogged_ = true;
                VRL_LOGW("filter AEC3 inactive at %d Hz: audio passes unchanged", sampleRate_);
            }
            return;
        }
        std::array<int16_t, kMaxChunkSamples> out;
        // The exchange passes a pending gain change to a single chunk; one signalled after it
        // waits for the next chunk.
        webrtc_aec_cancel(canceller_.get(), nearEnd.data(), farEnd.data(), out.data(), delayMs,
                          gainChanged_.exchange(false));
        std::memcpy(chunk, out.data(), static_cast<size_t>(chunkBytes));
        // The dumps are written under the lock that setDumps takes, so they cannot be swapped
        // during a chunk. The near dump holds the untouched input because nearEnd is a separate
        // copy.
        if (farDump_) farDump_->write(farEnd.data(), static_cast<size_t>(chunkBytes));
        if (nearDump_) nearDump_->write(nearEnd.data(), static_cast<size_t>(chunkBytes));
        if (outputDump_) outputDump_->write(chunk, static_cast<size_t>(chunkBytes));
    }
}

void VRLAudioFilterAEC3::putReferenceAudio(const char* data, int bytes, long long ts) {
    if (data == nullptr || bytes <= 0 || sampleRate_ <= 0) return;
    vrl::RecursiveLockGuard lk(lock_);
    const int capacity = reference_.capacity();
    if (bytes > capacity - 2) {
        // More than the whole ring: only the newest part can be kept.
        const int keep = (capacity - 2) & ~1;
        // Skips the oldest bytes. The mask makes the kept size even, so that it holds whole 16-bit
        // samples.
        data += bytes - keep;
        bytes = keep;
    }
    const int before = reference_.availableDataSize();
    if (!reference_.putData(data, bytes)) {
        const int avail = reference_.availableDataSize();
        // Makes room by dropping the oldest audio: two buffers' worth if there is that much, else
        // all but one buffer's worth, else everything. For a put of 1920 bytes, 76000 waiting
        // drops 3840, 3000 drops 1080 and 1500 drops 1500.
        int drop = avail >= 2 * bytes ? 2 * bytes : (avail - bytes > 0 ? avail - bytes : avail);
        const int64_t now = vrl::KitClock::steadyMs();
        // fullCount_ measures how densely overflows come. After a second or more it loses one per
        // elapsed second but not below 1: a count of 4 after 2300 ms becomes 2, and this overflow
        // makes it 3. The second test of the next branch covers a clock that went backwards.
        if (fullCount_ == 0) {
            fullWindowStart_ = now;
        } else if (now - fullWindowStart_ >= kFullWindowResetMs || now < fullWindowStart_) {
            fullCount_ = 1;
            fullWindowStart_ = now;
        } else if (now - fullWindowStart_ >= kFullWindowDecayMs) {
            const int32_t seconds = static_cast<int32_t>((now - fullWindowStart_) / 1000);
            fullCount_ = std::max<int32_t>(1, fullCount_ - seconds);
            fullWindowStart_ = now;
        }
        ++fullCount_;
        // Reached by the sixth overflow when all fall within one second. Small drops have not
        // helped by then, so nearly the whole ring goes, and counting starts afresh.
        if (fullCount_ > kTooManyFull) {
            drop = (avail <= bytes || vrl::Random::chance(1, 2)) ? avail : avail - bytes;
            VRL_LOGW("AEC3 reference buffer full:%d, put:%d. Too many full in short time, pick %d "
                     "first.",
                     avail, bytes, drop);
            fullCount_ = 0;
            fullWindowStart_ = 0;
        } else {
            VRL_LOGW("AEC3 reference buffer full:%d, put:%d. pick %d first.", avail, bytes, drop);
        }
        char scratch[kDropPiece];
        // Read out in pieces because the drop can be far larger than the scratch buffer.
        for (int rest = drop; rest > 0;) {
            const int piece = std::min(rest, kDropPiece);
            reference_.getFrame(scratch, piece);
            rest -= piece;
        }
        if (!reference_.putData(data, bytes)) {
            // Still no room: make it, the newest audio matters most.
            reference_.clean();
            reference_.putData(data, bytes);
        }
        if (refTs_ != 0) refTs_ += bytesToMs(drop);
    }
    // Audio without a time stamp is still queued, but it can neither set nor correct refTs_.
    if (ts == 0) return;
    const int beforeDur = bytesToMs(before);
    const int putDur = bytesToMs(bytes);
    if (refTs_ == 0) {
        // The oldest byte is earlier than this buffer by the length of the audio queued before it.
        // With 9600 bytes waiting at 48000 Hz and nothing dropped, a stamp of 5000 gives 4900.
        refTs_ = ts - beforeDur;
        return;
    }
    const long long expected = refTs_ + beforeDur;
    // For a 10 ms buffer stamped 1000, the estimate counts as ahead above 1030.
    if (expected > ts + putDur + kAheadSlackMs) {
        gTimeAhead.fetch_add(1);
        const uint64_t events = gAheadSinceResync.fetch_add(1) + 1;
        if (vrl::Random::chance(1, kTimeLogOneIn)) {
            VRL_LOGW("AEC: (1/4) reference audio time is less than should-time calculated by "
                     "previous buffer. buf_ref_time:%lld,curr:%lld,size:%d,before-put-size:%d,"
                     "before-put-dur:%d",
                     static_cast<long long>(refTs_), ts, bytes, before, beforeDur);
        }
        // A large lead, above 1050 in that example, is corrected at random in about one case in
        // ten. A smaller one waits for 400 events, so brief jitter does not move the time.
        const bool resync = expected > ts + putDur + kAheadResyncMs
                                ? vrl::Random::chance(1, kAheadResyncOneIn)
                                : events >= kResyncAfterEvents;
        if (resync) {
            refTs_ = ts - beforeDur;
            gAheadSinceResync.store(0);
        }
    } else if (expected < ts - kBehindSlackMs) {
        gTimeBehind.fetch_add(1);
        const uint64_t events = gBehindSinceResync.fetch_add(1) + 1;
        if (vrl::Random::chance(1, kTimeLogOneIn)) {
            VRL_LOGW("AEC: (1/4) reference audio time is much larger (%lldms) than should-time."
                     "buf_ref_time:%lld,curr:%lld,size:%d,before-size:%d,before-put-dur:%d",
                     ts - expected, static_cast<long long>(refTs_), ts, bytes, before, beforeDur);
        }
        if (expected < ts - kBehindHardMs) {
            softReset(false);
            refTs_ = ts - beforeDur;
        } else if (events >= kResyncAfterEvents) {
            refTs_ = ts - beforeDur;
            gBehindSinceResync.store(0);
        }
    }
    // With less than a millisecond queued before it, this buffer is in effect the oldest audio, so
    // its own stamp replaces any estimate.
    if (beforeDur <= 0) refTs_ = ts;
}
