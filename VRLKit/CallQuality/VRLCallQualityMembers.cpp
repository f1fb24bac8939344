// Participants, minute-window alignment and the per-member records.

#include <algorithm>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Keeps per-member records of audio, video, network and other figures, in maps that each have
// their own lock. The participant list decides whose records are created or marked invalid, and
// most feeders then write through withValid(), which ignores a uid that is unknown or invalid. A
// member therefore has to be reported as active before its figures count. Separately, startTime()
// lines up the first window of three models with the wall minute. Records of members who left stay
// in the maps and can still be copied out.
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kMsPerMinute = kMsPerSecond * kSecondsPerMinute;
// A member who joins later than this second of a minute starts counting at
// the next minute, so that a first window spans at least 16 ticks.
constexpr int64_t kLastAlignedSecond = 44;
// A stall run of at most this long is not a stall.
constexpr int64_t kMaxUnrecordedRunMs = 100;

// Both run with the lock of `map` held by the caller.
template <class Map, class Fn>
void withValid(Map& map, int64_t uid, Fn fn) {
    // Uses find(), not operator[], so a late figure for an unknown uid creates no record.
    const auto it = map.find(uid);
    if (it != map.end() && it->second.valid) fn(it->second);
}

template <class Map, class T>
bool copyOf(const Map& map, int64_t uid, T& out) {
    // The valid flag isn't checked, so a departed member's record is still returned. When the uid
    // is unknown, `out` is left untouched.
    const auto it = map.find(uid);
    if (it == map.end()) return false;
    out = it->second;
    return true;
}

}  // namespace

// ---- participants and windows -----------------------------------------------------

void VRLCallQuality::reportActiveParticipants(std::shared_ptr<const std::unordered_map<int64_t, int32_t>> members,
                                              int64_t localUid) {
    // Null changes nothing, whereas an empty map means that everyone has left.
    if (!members) return;
    vrl::RecursiveLockGuard lk(participantLock_);
    const int64_t serverNow = vrl::KitClock::serverMs();
    std::vector<int64_t> left;
    // The departed must be worked out before activeMembers_ is rebuilt. With 1 and 2 active and a
    // new list of 2, 3 and the local uid, `left` becomes {1} and the active list {2, 3}.
    for (const int64_t uid : activeMembers_) {
        if (uid != localUid && members->count(uid) == 0) left.push_back(uid);
    }
    activeMembers_.clear();
    for (const auto& kv : *members) {
        if (kv.first != localUid) activeMembers_.push_back(kv.first);
    }
    if (!left.empty()) {
        // These setters take the record locks while participantLock_ is held; code that holds a
        // record lock must not then wait for participantLock_.
        setAudioCatonParamInvalid(left);
        setVideoCatonParamInvalid(left);
        setImportantInsParamInvalid(left);
        setDetailInsParamInvalid(left);
    }
    if (!activeMembers_.empty()) {
        // The whole active list is passed, not just the newcomers, so the setters must tolerate
        // members that already have a record.
        setAudioCatonParamValid(activeMembers_);
        setVideoCatonParamValid(activeMembers_);
        setImportantInsParamValid(activeMembers_);
        setDetailInsParamValid(activeMembers_, serverNow);
    }
}

void VRLCallQuality::startTime(int64_t nowMs, int64_t uid) {
    // The joins run on every call; the check below stops a repeated call from starting the windows
    // again.
    rttModel.joinUid(uid);
    audioCatonModel.joinUid(uid);
    videoCatonModel.joinUid(uid);
    vrl::RecursiveLockGuard lk(participantLock_);
    if (windowStarts_.count(uid) != 0) return;
    const int64_t s = nowMs / kMsPerSecond;
    // Rounds down to the minute. For nowMs = 125000, s is 125, m is 120 and k is 5: the first
    // window gets 55 ticks and its start is stored as 120000.
    const int64_t m = s / kSecondsPerMinute * kSecondsPerMinute;
    const int64_t k = s - m;
    if (k <= kLastAlignedSecond) {
        startFirstWindows(static_cast<int32_t>(kSecondsPerMinute - k), uid);
        windowStarts_[uid] = m * kMsPerSecond;
        return;
    }
    // For nowMs = 170000, k is 50, so the start is 180000 and the delay 10000 ms. The start is
    // stored before the timer fires, so another call in the meantime schedules nothing more.
    windowStarts_[uid] = (s + kSecondsPerMinute - k) * kMsPerSecond;
    schedule(
        [uid](VRLCallQuality& self) {
            VRL_LOGI("minute windows of uid %lld start", static_cast<long long>(uid));
            self.startFirstWindows(VRLXLAProtocol::kMinuteTicks, uid);
        },
             static_cast<uint64_t>((kSecondsPerMinute - k) * kMsPerSecond));
}

void VRLCallQuality::startFirstWindows(int32_t window, int64_t uid) {
    // All three models get the same length, which keeps their windows in step.
    rttModel.startTimerFirst(window, uid);
    audioCatonModel.startTimerFirst(window, uid);
    videoCatonModel.startTimerFirst(window, uid);
}

std::vector<int64_t> VRLCallQuality::activeMembersForTesting() const {
    vrl::RecursiveLockGuard lk(participantLock_);
    return activeMembers_;
}

std::map<int64_t, int64_t> VRLCallQuality::windowStartsForTesting() const {
    vrl::RecursiveLockGuard lk(participantLock_);
    return windowStarts_;
}

// ---- validity -----------------------------------------------------------------------

void VRLCallQuality::setAudioCatonParamValid(const std::vector<int64_t>& uids) {
    vrl::LockGuard lk(audioLock_);
    // emplace() leaves an existing record as it is, totals and valid flag included, so repeating
    // the call resets nothing.
    for (const int64_t uid : uids) audioRecords_.emplace(uid, VRLCatonParam());
}

void VRLCallQuality::setVideoCatonParamValid(const std::vector<int64_t>& uids) {
    const int64_t now = vrl::KitClock::wallMs();
    vrl::LockGuard lk(videoLock_);
    for (const int64_t uid : uids) {
        // A member already recorded keeps its begin time and totals; a new one starts its session
        // now.
        if (videoRecords_.count(uid) != 0) continue;
        VRLCatonParam record;
        record.sessionBegin = now;
        videoRecords_.emplace(uid, record);
    }
}

void VRLCallQuality::setImportantInsParamValid(const std::vector<int64_t>& uids) {
    vrl::LockGuard lk(importantLock_);
    // operator[] creates the record if needed; an existing one keeps its samples and is merely
    // marked valid again.
    for (const int64_t uid : uids) important_.members[uid].valid = true;
}

void VRLCallQuality::setDetailInsParamValid(const std::vector<int64_t>& uids, int64_t serverNowMs) {
    vrl::LockGuard lk(detailLock_);
    for (const int64_t uid : uids) {
        const auto it = details_.find(uid);
        if (it != details_.end()) {
            // A returning member keeps its earlier startTime.
            it->second.valid = true;
            continue;
        }
        VRLNetworkDetailParam record;
        // Rounded down to the full minute: 125000 becomes 120000.
        record.startTime = serverNowMs / kMsPerMinute * kMsPerMinute;
        details_.emplace(uid, record);
    }
}

void VRLCallQuality::setAudioCatonParamInvalid(const std::vector<int64_t>& uids) {
    const int64_t now = vrl::KitClock::wallMs();
    vrl::LockGuard lk(audioLock_);
    for (const int64_t uid : uids) {
        const auto it = audioRecords_.find(uid);
        if (it == audioRecords_.end()) continue;
        auto& r = it->second;
        r.valid = false;
        // Closes an open session. Zeroing sessionBegin marks it as closed, so a later end report
        // can't add the same span twice.
        if (r.sessionBegin > 0) {
            r.sessionTotal += now - r.sessionBegin;
            r.sessionBegin = 0;
        }
    }
}

void VRLCallQuality::setVideoCatonParamInvalid(const std::vector<int64_t>& uids) {
    const int64_t now = vrl::KitClock::wallMs();
    vrl::LockGuard lk(videoLock_);
    for (const int64_t uid : uids) {
        const auto it = videoRecords_.find(uid);
        if (it == videoRecords_.end()) continue;
        auto& r = it->second;
        r.valid = false;
        if (r.sessionBegin > 0) {
            // Saved because sessionBegin is zeroed before the log line prints it.
            const int64_t begin = r.sessionBegin;
            r.sessionTotal += now - begin;
            r.sessionBegin = 0;
            VRL_LOGI("uid:%lld, session_total_time:%lld, cur_time:%lld, begin_time:%lld", static_cast<long long>(uid),
                     static_cast<long long>(r.sessionTotal), static_cast<long long>(now),
                     static_cast<long long>(begin));
        }
    }
}

void VRLCallQuality::setImportantInsParamInvalid(const std::vector<int64_t>& uids) {
    vrl::LockGuard lk(importantLock_);
    for (const int64_t uid : uids) {
        const auto it = important_.members.find(uid);
        if (it != important_.members.end()) it->second.valid = false;
    }
}

void VRLCallQuality::setDetailInsParamInvalid(const std::vector<int64_t>& uids) {
    vrl::LockGuard lk(detailLock_);
    for (const int64_t uid : uids) {
        const auto it = details_.find(uid);
        if (it != details_.end()) it->second.valid = false;
    }
}

// ---- audio feeders --------------------------------------------------------------------

void VRLCallQuality::reportAudioCatonDuration(int64_t uid, int64_t ms, VRLAudioCatonFrameType type) {
    const int64_t now = vrl::KitClock::wallMs();
    vrl::LockGuard lk(audioLock_);
    withValid(audioRecords_, uid, [&](VRLCatonParam& r) {
        const int32_t c = r.runCount;
        // Decoded audio and idle silence open no run; idle silence right
        // after one missing block continues it.
        const bool quiet = type == VRLAudioCatonFrameDecoded || type == VRLAudioCatonFrameSilenceIdle;
        // With no run open, both quiet types return. At a count of 1, decoded audio still returns
        // but idle silence goes on. From 2 upwards neither returns, so even a decoded block
        // extends the run until reportAudioValidFrame() resets it.
        if (quiet && c <= 1 && !(type == VRLAudioCatonFrameSilenceIdle && c == 1)) return;
        // The count passes 2 once per run, so a run adds at most one interval, at its third block.
        if (c == 2 && r.lastStallMark > 0) r.audioStallIntervals.push_back(static_cast<double>(now - r.lastStallMark));
        // Counted before the volume check: a block at volume 0 or below lengthens the run but adds
        // no duration.
        r.runCount = c + 1;
        if (r.volume <= 0) return;
        r.runDuration += ms;
        // A lone block isn't charged to stallTotal; the second one charges both. Three missing
        // blocks of 20 ms at positive volume give runDuration 20, 40, 60 and add 0, 40, 20 to
        // stallTotal, 60 in all.
        if (c == 1) {
            r.stallTotal += r.runDuration;
        } else if (c >= 2) {
            r.stallTotal += ms;
        }
    });
}

void VRLCallQuality::reportAudioValidFrame(int64_t uid) {
    const int64_t now = vrl::KitClock::wallMs();
    vrl::LockGuard lk(audioLock_);
    withValid(audioRecords_, uid, [&](VRLCatonParam& r) {
        // The limit is inclusive: five blocks of 20 ms make 100 and are not recorded, six make 120
        // and are. A short run of two or more blocks isn't reset here, so its count and duration
        // carry on into the following blocks. The returns leave only the lambda.
        if (r.runDuration <= kMaxUnrecordedRunMs) {
            if (r.runCount >= 2) return;
            r.runDuration = 0;
            r.runCount = 0;
            return;
        }
        r.audioStallDurations.push_back(static_cast<double>(r.runDuration));
        // Set just while it is 0, so later stalls keep the earlier mark, from which
        // reportAudioCatonDuration() measures its intervals.
        if (r.lastStallMark == 0) r.lastStallMark = now;
        r.runDuration = 0;
        r.runCount = 0;
    });
}

void VRLCallQuality::reportAudioVolume(int64_t uid, int32_t level) {
    vrl::LockGuard lk(audioLock_);
    // The last level reported decides whether reportAudioCatonDuration() adds duration.
    withValid(audioRecords_, uid, [&](VRLCatonParam& r) { r.volume = level; });
}

void VRLCallQuality::reportAudioSessionDuration(int64_t uid, int64_t ms) {
    vrl::LockGuard lk(audioLock_);
    // Adds a finished span directly, without touching sessionBegin.
    withValid(audioRecords_, uid, [&](VRLCatonParam& r) { r.sessionTotal += ms; });
}

void VRLCallQuality::reportAudioSessionEndTime() {
    const int64_t now = vrl::KitClock::wallMs();
    vrl::LockGuard lk(audioLock_);
    // Walks every record, valid or not. Closed sessions are skipped, so a second call adds
    // nothing.
    for (auto& kv : audioRecords_) {
        auto& r = kv.second;
        if (r.sessionBegin <= 0) continue;
        r.sessionTotal += now - r.sessionBegin;
        r.sessionBegin = 0;
        VRL_LOGI("[audio]from:%lld, session_end_time:%llu, session_total_time:%lld", static_cast<long long>(kv.first),
                 static_cast<unsigned long long>(now), static_cast<long long>(r.sessionTotal));
    }
}

void VRLCallQuality::setJitterLength(int32_t length, int64_t uid) {
    vrl::LockGuard lk(importantLock_);
    // Samples are appended one by one, unlike the bitrate in setAudioOutput(), where the newest
    // value replaces the last.
    withValid(important_.members, uid,
              [&](VRLOtherImportantIndicators& r) { r.jitterLengths.push_back(length); });
}

void VRLCallQuality::setJitterButterRate(int32_t rate, int64_t uid) {
    vrl::LockGuard lk(importantLock_);
    withValid(important_.members, uid,
              [&](VRLOtherImportantIndicators& r) { r.jitterBufferLossRates.push_back(rate); });
}

void VRLCallQuality::setAudioOutput(int64_t uid, const VRLPublicIndicator& bitrate) {
    vrl::LockGuard lk(detailLock_);
    withValid(details_, uid, [&](VRLNetworkDetailParam& r) { r.audioInBitrate = bitrate; });
}

// ---- video feeders ----------------------------------------------------------------------

void VRLCallQuality::reportVideoCatonDuration(int64_t uid, int64_t ms) {
    const int64_t now = vrl::KitClock::wallMs();
    vrl::LockGuard lk(videoLock_);
    withValid(videoRecords_, uid, [&](VRLCatonParam& r) {
        r.videoStallDurations.push_back(static_cast<double>(ms));
        // The mark alternates between set and cleared, so intervals come from pairs of reports.
        // Reports at 1000, 4000 and 9000 ms store one interval of 3000, and the third sets a new
        // mark.
        if (r.lastStallMark != 0) {
            r.videoStallIntervals.push_back(static_cast<double>(now - r.lastStallMark));
            r.lastStallMark = 0;
        } else {
            r.lastStallMark = now;
        }
        r.stallTotal += ms;
    });
}

void VRLCallQuality::reportVideoSessionEndTime(int64_t endMs, int64_t uid) {
    vrl::LockGuard lk(videoLock_);
    for (auto& kv : videoRecords_) {
        auto& r = kv.second;
        // A uid of -1 closes the open sessions of all members, including invalid ones; another
        // value closes just that member's, and only while it is valid.
        if (uid != -1 && (kv.first != uid || !r.valid)) continue;
        if (r.sessionBegin <= 0) continue;
        // sessionBegin comes from KitClock::wallMs(), so endMs must be on the same clock. A begin
        // of 10000 and an end of 25000 add 15000.
        r.sessionTotal += endMs - r.sessionBegin;
        r.sessionBegin = 0;
        if (uid == -1) {
            VRL_LOGI("[video]from:%lld, session_end_time:%llu, session_total_time:%lld",
                     static_cast<long long>(kv.first), static_cast<unsigned long long>(endMs),
                     static_cast<long long>(r.sessionTotal));
        }
    }
}

void VRLCallQuality::reportIFrame(int64_t uid) {
    post([uid](VRLCallQuality& self) {
        // Read when the posted task runs, so any wait before that is part of the cost.
        const int64_t now = vrl::KitClock::wallMs();
        vrl::LockGuard lk(self.figuresLock_);
        const auto it = self.firstVideo_.find(uid);
        // Only the first report after a request counts; clearing `waiting` makes further ones
        // return here.
        if (it == self.firstVideo_.end() || !it->second.waiting) return;
        auto& e = it->second;
        e.waiting = false;
        ++e.successes;
        // Subtracts the low 32 bits as unsigned, which stays correct across a wrap: from
        // 0xFFFFFFF0 to 0x00000010 gives 32 ms. The result fits an int32_t for waits below 2^31
        // ms, about 24 days.
        e.cost += static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(e.requestTime));
        e.requestTime = 0;
    });
}

void VRLCallQuality::setDecodeCostDuration(const VRLPublicIndicator& cost, int64_t uid) {
    vrl::LockGuard lk(importantLock_);
    withValid(important_.members, uid, [&](VRLOtherImportantIndicators& r) { r.decodeCost = cost; });
}

void VRLCallQuality::setVideoOutput(int64_t uid, const VRLPublicIndicator& frameRate,
                                    const VRLPublicIndicator& bitrate) {
    vrl::LockGuard lk(detailLock_);
    // Both values are written under one lock, so a copy never pairs a new frame rate with an old
    // bitrate.
    withValid(details_, uid, [&](VRLNetworkDetailParam& r) {
        r.videoInFrameRate = frameRate;
        r.videoInBitrate = bitrate;
    });
}

void VRLCallQuality::setVideoResolution(int64_t uid, int32_t width, int32_t height) {
    vrl::LockGuard lk(detailLock_);
    withValid(details_, uid, [&](VRLNetworkDetailParam& r) {
        setMaxResolution(r.largestSize, width, height);
        setMinResolution(r.smallestSize, width, height);
    });
}

void VRLCallQuality::setSkipFrameData(int32_t skipped, int32_t total, int64_t uid) {
    // Without this, 0 / 0 in floating point would store a NaN among the rates.
    if (total == 0) return;
    vrl::LockGuard lk(importantLock_);
    withValid(important_.members, uid, [&](VRLOtherImportantIndicators& r) {
        // The cast forces floating-point division: 3 of 60 gives 0.05, where integers would give
        // 0.
        r.skippedFrameRates.push_back(static_cast<double>(skipped) / total);
    });
}

// ---- copies -----------------------------------------------------------------------------

bool VRLCallQuality::audioCatonParam(int64_t uid, VRLCatonParam& out) const {
    // The copy is made under the lock, so the caller gets a consistent snapshot that later reports
    // don't change.
    vrl::LockGuard lk(audioLock_);
    return copyOf(audioRecords_, uid, out);
}

bool VRLCallQuality::videoCatonParam(int64_t uid, VRLCatonParam& out) const {
    vrl::LockGuard lk(videoLock_);
    return copyOf(videoRecords_, uid, out);
}

bool VRLCallQuality::importantParam(int64_t uid, VRLOtherImportantIndicators& out) const {
    vrl::LockGuard lk(importantLock_);
    return copyOf(important_.members, uid, out);
}

bool VRLCallQuality::detailParamForTesting(int64_t uid, VRLNetworkDetailParam& out) const {
    vrl::LockGuard lk(detailLock_);
    return copyOf(details_, uid, out);
}
