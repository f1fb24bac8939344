// Repair-rate and bitrate decisions.
#include <algorithm>
#include <cmath>

#include "VRLSdwan/Metrix/MetrixBitratePolicy.h"
#include "VRLSdwan/Metrix/MetrixBitrateStages.h"
#include "VRLSdwan/Metrix/MetrixMath.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

using vrl::metrix::isNonUserUid;
using vrl::metrix::isServiceUid;
using vrl::metrix::truncToInt;
using Policy = vrl::metrix::BitratePolicy;

namespace {
// Both suggested figures are reused for this long, so frequent callers do not speed up the
// smoothing, which moves one step per computation.
constexpr int64_t kRecomputeMs = 500;
constexpr int kDefaultLoss = 10;
constexpr int kDefaultRtt = 50;
constexpr int kLossBoostFrom = 5;
constexpr int kLossBoost = 8;
constexpr int kPermitStepFrom = 501;
constexpr int kMaxRepair = 90;
// The largest weighted sum that still gives 90: (453 + 1) / 5 = 90, while 454 would give 91.
constexpr int kRepairSmoothLimit = 453;
constexpr int kJumpFrom = 20;
constexpr uint32_t kRepairLogOneIn = 40;
// Survey of the participants without a layout: their downlink's share.
constexpr int kPerMemberOverhead = 6;
constexpr int kBaseOverhead = 80;
constexpr int kMaxShareDivisor = 6;
constexpr int kMinShare = 20;
constexpr int kMainFloor = 280;
constexpr int kThumbLow = 80;
constexpr int kThumbHigh = 320;
constexpr int kMaxRiseTarget = 2000;
constexpr int64_t kSilenceAfterMs = 400;

}  // namespace

// Combines measured loss, round-trip times and recent retransmission requests into a smoothed
// repair percentage. runBitrateDecision calls this while suggestedBitrate already holds mutex_, so
// the mutex has to allow locking again by the same thread.
int VRLMetrix::suggestedRepairRate() {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::wallMs();
    if (lastRepairRateTime_ != 0 && now - lastRepairRateTime_ <= kRecomputeMs) return repairRate_;
    lastRepairRateTime_ = now;
    auto ownIt = members_.find(myUid_);
    if (ownIt == members_.end() || !ownIt->second) return 20;
    const auto own = ownIt->second;
    int up = own->lossRateUp();
    // An unmeasured uplink loss of -1 is replaced by the default of 10.
    recentLossUp = up == -1 ? kDefaultLoss : up;
    averageLossDown_ = kDefaultLoss;
    int k = 0, sum = 0, largest = 0, rttSum = 0, rttCount = 0;
    for (const auto& [uid, m] : members_) {
        if (uid == myUid_) continue;
        if (!m) {
            VRL_LOGI("MetrixMember %lld is null", uid);
            continue;
        }
        const int rtt = m->avgRTT();
        if (rtt != -1) {
            rttSum += rtt;
            ++rttCount;
        }
        // Service members add to the round-trip average above but not to the loss figures.
        if (isServiceUid(uid)) continue;
        const int l = m->lossRateDown();
        if (l == -1) continue;
        ++k;
        sum += l;
        largest = std::max(largest, l);
    }
    // Leans towards the worst receiver, which has a third of the weight. Losses 3, 6 and 21
    // average 10, giving (21 + 2 * 10) / 3 = 13. If nobody has a figure, the default set before
    // the loop stays.
    if (k > 0) averageLossDown_ = (largest + 2 * (sum / k)) / 3;
    const int ownRtt = own->avgRTT();
    meAvgRTT_ = ownRtt == -1 ? kDefaultRtt : ownRtt;
    avgRTTDown = rttCount > 0 ? rttSum / rttCount : -1;

    // Peer figures can be far out of range; the policy works on percentages.
    const int lossUp = std::clamp(recentLossUp.load(), 0, 100);
    const int lossDown = std::clamp(averageLossDown_.load(), 0, 100);
    int g = lossUp + lossDown;
    // A combined loss above 5 gets 8 on top: 3 up and 4 down become 15.
    if (g > kLossBoostFrom) g += kLossBoost;
    int h = g;
    const int permitted = maxPermitBitrate_;
    if (permitted >= kPermitStepFrom) {
        // Above 500 of permitted bitrate there is room for more repair, with p as the ceiling on
        // each extra step. For permitted 1500, p is 10. Round trips of 100 and 80 give t = 9,
        // which raises g = 15 to 15 + 9 * 85 / 100 = 22. Three received requests give q = 6, which
        // adds 78 * 6 / 100 = 4, for 26. From 2500 upwards p stays at 20.
        const int p = std::min((permitted - 500) / 100, 20);
        const int t = std::clamp((avgRTTDown + meAvgRTT_) / 20, 0, p);
        h = t * (100 - g) / 100 + g;
        const int q = std::clamp(2 * own->receivedNackLastFiveSecond(), 0, p);
        h = (100 - h) * q / 100 + h;
    }
    const int old = repairRate_;
    // Measured on the raw rate before smoothing, since the smoothed step would hide the size of
    // the jump.
    repairRateJump_ = h - old > kJumpFrom ? h - old : 0;
    // A rise is taken over quickly while maxPermitBitrateExceeded() is below 1; otherwise, and for
    // each fall, the old rate has four fifths of the weight. From 10 towards 26 the quick way
    // gives (4 * 26 + 10 + 1) / 5 = 23, the slow way (26 + 40 + 1) / 5 = 13.
    const int m = (h > old && maxPermitBitrateExceeded() < 1.0f) ? 4 * h + old : h + 4 * old;
    repairRate_ = m <= kRepairSmoothLimit ? std::max((m + 1) / 5, 0) : kMaxRepair;
    if (vrl::Random::fastRandom() % kRepairLogOneIn == 0)
        VRL_LOGI(" (1/40) repairRate:%d up:%d down:%d. before adjust1:%d, before adjust2:%d", repairRate_.load(),
                 recentLossUp.load(), averageLossDown_.load(), g, h);
    return repairRate_;
}

int VRLMetrix::suggestedBitrate() {
    EventList events;
    int result = 0;
    {
        NLock lk(mutex_);
        const int64_t now = vrl::KitClock::steadyMs();
        // A stored time of 0 means that nothing has been computed yet, so the first call always
        // decides.
        if (lastBitrateTime_ != 0 && now - lastBitrateTime_ <= kRecomputeMs) return mainBitrate_;
        lastBitrateTime_ = now;
        result = runBitrateDecision(now, events);
    }
    // Events are gathered under the lock and raised after its scope ends, so handlers do not run
    // while this call holds mutex_.
    raise(events);
    return result;
}

int VRLMetrix::uplinkBudget(VRLMetrixMember& own) {
    int bup = own.bandwidthUp();
    // The policy limit is looked up only for figures above 2000, and a result of 0 means no limit.
    if (bup >= 2001) {
        const int lim = findPolicyBandwidthLimit(upBandStat_.data());
        policyLimitUp_ = lim;
        if (lim != 0 && lim < bup) bup = lim;
    }
    // Without an uplink measurement the own downlink stands in, and without that the initial
    // bandwidth.
    if (bup == -1) {
        bup = own.bandwidthDown();
        if (bup == -1) bup = initialBandwidth_;
    }
    // The reduction may exceed the limit, so the difference is held at 0 or above.
    const int effectiveLimit = std::max(bandwidthUpperLimit.load() - bandwidthReduction_.load(), 0);
    const int b = std::min(std::max(bup, 0), effectiveLimit);
    const int prevUp = smoothedBandwidthUp_;
    // Rises slowly and falls fast: from 1000, a new figure of 2000 gives (2000 + 4 * 1000) / 5 =
    // 1200, while 500 gives (500 + 1000) / 2 = 750.
    const int bupLimited = b > prevUp ? (b + 4 * prevUp) / 5 : (b + prevUp) / 2;
    smoothedBandwidthUp_ = bupLimited;
    return bupLimited;
}

// Who the members are, what they draw of this member, and the smallest
// downlinks of those that show it as a main or a thumbnail stream.
VRLMetrix::Survey VRLMetrix::surveyParticipants(EventList& events) {
    Survey out;
    vrl::metrix::ParticipantSurvey& s = out.found;
    const auto P = activeParticipants_;
    const int n = P ? static_cast<int>(P->size()) : 1;
    s.members = n;
    // This count has to be complete before the members are surveyed, because the assumed shares
    // are divided by it.
    if (P) {
        s.realUsers = 0;
        for (const auto& kv : *P)
            if (kv.first != myUid_ && !isNonUserUid(kv.first)) ++s.realUsers;
    }
    // One draw serves the whole decision, so the detailed log lines of a run appear together when
    // the slot is 0: one run in 6, or in 12 from eight members on.
    out.logSlot = static_cast<int>(vrl::Random::fastRandom() % (n < 8 ? 6 : 12));
    SurveyTally tally;
    if (P) {
        for (const auto& kv : *P) {
            const long long u = kv.first;
            if (u == myUid_ || isServiceUid(u)) continue;
            auto it = members_.find(u);
            const auto m = it != members_.end() ? it->second : nullptr;
            const auto L = m ? m->lastUILayout() : nullptr;
            if (m && L)
                surveyMemberWithLayout(u, *m, *L, n, events, out, tally);
            else
                surveyMemberWithoutLayout(u, m.get(), n, out, tally);
        }
    }
    if (out.logSlot == 0)
        VRL_LOGI("(1/6) calc bitrate here. numMicOpen:%d, firstMicOpenUser:%lld, numRealUser:%d, minMain:%d, "
                 "minThumb:%d,minAll:%d. actsize:%d. interruptedcnt:%d,nobdowncnt:%d,isnotForegroundcnt:%d,hasMeCnt:%d. "
                 "minMainUid:%lld,minThumbUid:%lld",
                 s.micOpen, tally.firstMicOpenUser, s.realUsers, s.minMain, s.minThumb, s.minAll, P ? n : 0,
                 tally.interruptedCnt, tally.nobdownCnt, tally.notForegroundCnt, s.showingMe, tally.minMainUid,
                 tally.minThumbUid);
    return out;
}

// A member whose layout or downlink figure is not known yet gets an even
// share of its assumed downlink.
int VRLMetrix::unmeasuredShare(int bd, int n, int realUsers) {
    // A downlink of 1000 with 5 members and 4 real users gives (1000 - 30 - 80) / 4 = 222. The
    // divisor stays between 1 and 6, and the share never drops below 20.
    return std::max(kMinShare, (bd - kPerMemberOverhead * n - kBaseOverhead) /
                                   std::max(1, std::min(realUsers, kMaxShareDivisor)));
}

// Counts a member by an assumed share: as a main stream when the share is
// large enough (or in a call of two), as a thumbnail in the thumbnail band.
void VRLMetrix::countUnmeasured(long long u, int share, int n, Survey& out, SurveyTally& tally) {
    vrl::metrix::ParticipantSurvey& s = out.found;
    // The main and thumbnail tests are independent: a share of 300 passes both and can lower both
    // minima. In a call of two even a small share counts as main.
    if (share > kMainFloor - 1 || n == 2) {
        s.hasMain = true;
        if (share < s.minMain) {
            s.minMain = share;
            tally.minMainUid = u;
        }
    }
    if (share >= kThumbLow && share <= kThumbHigh) {
        s.hasThumb = true;
        if (share < s.minThumb) {
            s.minThumb = share;
            tally.minThumbUid = u;
        }
    }
}

// A member with a layout: the stream of this member that its layout and
// downlink choose counts towards the main or the thumbnail minimum.
void VRLMetrix::surveyMemberWithLayout(long long u, VRLMetrixMember& m, const VRLMetrixDataUILayout& L, int n,
                                       EventList& events, Survey& out, SurveyTally& tally) {
    vrl::metrix::ParticipantSurvey& s = out.found;
    // Checked first, so an interrupted member counts neither as an open microphone nor towards any
    // minimum.
    if (L.isInterrupted()) {
        ++tally.interruptedCnt;
        return;
    }
    if (!L.isMuted()) {
        // Must come before the increment, since a count of 0 is what marks the first one.
        if (s.micOpen == 0) tally.firstMicOpenUser = u;
        ++s.micOpen;
    }
    int bd = m.bandwidthDown();
    if (bd == -1) {
        ++tally.nobdownCnt;
        // The viewer draws this member but has not measured its
        // downlink yet (its first report is still on the way, or
        // the stream is too thin to measure). Passing it over
        // would read as "nobody watches": the capture stops, the
        // stream thins out and the viewer never gets a figure.
        // It counts like a member without a layout instead.
        if (L.isForeground() && L.hasMember(myUid_))
            countUnmeasured(u, unmeasuredShare(initialBandwidth_, n, s.realUsers), n, out, tally);
        return;
    }
    if (bd < 0) {
        VRL_LOGW("bdown of user %lld < 0 but not -1. Ignore it", u);
        ++tally.nobdownCnt;
        return;
    }
    // Taken before the foreground and layout checks, so a member that does not show this one still
    // limits minAll.
    s.minAll = std::min(s.minAll, bd);
    if (!L.isForeground()) {
        ++tally.notForegroundCnt;
        return;
    }
    if (!L.hasMember(myUid_)) return;
    bool changed = false;
    auto cached = m.refreshLastMemberUIOfMe(myUid_, changed);
    // Only queued here, because mutex_ is held; suggestedBitrate raises it later.
    if (changed) events.emplace_back(u, VRLDeviceStatusEventUIOfMeChanged);
    // The rule fills in the record; work on a copy of the shared one.
    std::shared_ptr<OXMemberUIOfMeInfo> info = cached ? std::make_shared<OXMemberUIOfMeInfo>(*cached) : nullptr;
    // Kept for the log, as the minima below use bd as it stands after the stream choice.
    const int before = bd;
    const int sel = selectStreamByBandwidthAndVideoSize(L, u, bd, info, myUid_, n);
    // Results 0 and 3 count as main, 1 and 4 as thumbnail. Any other result means no video for
    // this viewer, so no minimum is touched.
    if (sel == 0 || sel == 3) {
        if (bd < s.minMain) {
            s.minMain = bd;
            tally.minMainUid = u;
        }
        s.hasMain = true;
    } else if (sel == 1 || sel == 4) {
        if (bd < s.minThumb) {
            s.minThumb = bd;
            tally.minThumbUid = u;
        }
        s.hasThumb = true;
    } else if (out.logSlot == 0) {
        VRL_LOGI("user novideo for me:%lld, orig-bdown:%d, bdown for me:%d. layout:%s", u, before, bd,
                 m.layoutDesc(4).c_str());
    }
    // Reached for the no-video result too: the viewer draws this member even when no stream was
    // chosen for it.
    ++s.showingMe;
}

// A member without a layout (or not known at all) counts by an even share
// of its downlink, or of the assumed one.
void VRLMetrix::surveyMemberWithoutLayout(long long u, VRLMetrixMember* m, int n, Survey& out, SurveyTally& tally) {
    const int realUser = out.found.realUsers;
    // A member that is unknown and one without a figure both end up with the initial bandwidth.
    int bd = m ? m->bandwidthDown() : initialBandwidth_.load();
    if (bd == -1) bd = initialBandwidth_;
    const int share = unmeasuredShare(bd, n, realUser);
    if (n <= 19) {
        VRL_LOGI("user %lld no layout. ori-bdown:%d, bdown:%d, realUser:%d", u, bd, share, realUser);
    } else if (vrl::Random::fastRandom() % static_cast<uint32_t>(n / 10) == 0) {
        VRL_LOGI("(%d/1) user %lld no layout. ori-bdown:%d, bdown:%d, realUser:%d", n / 10, u, bd, share, realUser);
    }
    countUnmeasured(u, share, n, out, tally);
}

// Lowers the target when nothing has arrived for more than 400 ms although something was expected.
// The warning flag keeps the check active for targets of 400 or less until traffic returns.
int VRLMetrix::targetAfterSilence(int target, int micOpen, int micShares,
                                  const std::shared_ptr<VRLMetrixDataUILayout>& ownLayout) {
    if (!(target > 400 || noReceivedWarning_)) return target;
    // With no open microphone and no member in the own layout, silence is normal and must not
    // lower the rate.
    if (micOpen == 0 && (!ownLayout || ownLayout->memberCnt() == 0)) {
        noReceivedWarning_ = false;
        return target;
    }
    const int64_t silence = vrl::KitClock::serverMs() - lastReceiveTimestamp_.load();
    if (silence <= kSilenceAfterMs) {
        noReceivedWarning_ = false;
        return target;
    }
    noReceivedWarning_ = true;
    int w = 0;
    // The call also fills in w, the percentage shown in the log.
    target = Policy::silenceTarget(target, silence, w);
    VRL_LOGI("%s %dms %s %d%% to: %d. micOpenNum:%d, my ui layout member cnt:%d\n", "网络抖动: ",
             static_cast<int>(silence), "内没有收到流量，发送带宽降 ", w, target, micShares,
             ownLayout ? ownLayout->memberCnt() : 0);
    return target;
}

// Moves the stored total towards the target in a number of steps that depends on the time since
// the last change. It returns the target as well, because the rise limit may have cut it and the
// caller logs the value really used.
VRLMetrix::TotalStep VRLMetrix::nextTotalBitrate(int target, bool limitedByUp, int64_t now, int bupLimited) {
    const int m = totalBitrate_;
    const int steps = Policy::totalSteps(m, limitedByUp, now - lastChangeTime_);
    // Limits one rise: from a total of 500, a target of 5000 is cut to 2500. Falls are not limited
    // here.
    if (target > m) target = std::min(target, m + kMaxRiseTarget);
    bool halved = false;
    const int total = Policy::nextTotal(target, m, steps, maxPermitBitrate_, halved);
    if (halved)
        VRL_LOGI("reduced br is much larger than maxPermit. Using half reduced br. bup:%d, maxPermit:%d, br:%d,last "
                 "bitrate:%d. reduced:%d,half reduced:%d",
                 bupLimited, maxPermitBitrate_.load(), target, m, (target + 2 * m) / 3, total);
    totalBitrate_ = total;
    return TotalStep{target, total};
}

// Runs one decision in a fixed order: uplink budget, survey of the viewers, permitted maximum,
// repair rate, target, smoothed total, then the split into streams. Each stage reads what the
// earlier ones computed, partly through members such as maxPermitBitrate_ and totalBitrate_. The
// caller must hold mutex_.
int VRLMetrix::runBitrateDecision(int64_t now, EventList& events) {
    using namespace vrl::metrix;
    refreshUiAsBigViewFactor();
    const auto own = myMember_;
    // With no own member there is nothing to decide from, so a fixed figure goes back.
    if (!own) return 800;
    const auto ownLayout = own->lastUILayout();
    const bool ownMuted = ownLayout && ownLayout->isMuted();

    const int bupLimited = uplinkBudget(*own);
    const Survey survey = surveyParticipants(events);
    const ParticipantSurvey& found = survey.found;
    micOpenCount = found.micOpen;

    const BitrateCandidates cand = bitrateCandidates(found, bupLimited);
    const int permitted = Policy::permittedMaximum(std::min(cand.mainOrFloor, bupLimited));
    // Stored before the repair rate is requested, because suggestedRepairRate reads it to see how
    // much extra repair fits. That call may still return a rate computed up to 500 ms earlier.
    maxPermitBitrate_ = permitted;

    const int rr = suggestedRepairRate();
    const int payload = Policy::payloadPercent(rr);
    const int target = targetAfterSilence(Policy::payloadTarget(permitted, rr), found.micOpen, cand.micShares,
                                          ownLayout);

    // Saved now because nextTotalBitrate overwrites totalBitrate_, and the log rate below depends
    // on the size of the change.
    const int totalBefore = totalBitrate_;
    const TotalStep step = nextTotalBitrate(target, cand.limitedByUp, now, bupLimited);
    const int total = step.total;
    const bool logDetail = survey.logSlot == 0;
    if (logDetail)
        VRL_LOGI("br is: %d, bitrate: %d. minAll:%d. bup:%d, policyLimitUp:%d,maxPermit:%d. bupLimited:%d. minThumb:%d",
                 step.target, total, shareOfAll(cand, payload), bupLimited, policyLimitUp_.load(),
                 maxPermitBitrate_.load(), cand.limitedByUp ? 1 : 0, cand.thumb * payload / 120);

    StreamSplitInputs split;
    split.total = total;
    split.allShare = shareOfAll(cand, payload);
    split.thumbBudget = cand.thumb * payload;
    // Read once and reused for the view inputs and the audio step, so a concurrent change cannot
    // give the stages different limits.
    split.softLimit = softBitrateLimit.load();
    split.hasMain = found.hasMain;
    split.hasThumb = found.hasThumb;
    split.showingMe = found.showingMe;
    split.limitedByUp = cand.limitedByUp;
    split.ownMuted = ownMuted;

    VideoSizeInputs view;
    view.total = total;
    view.softLimit = split.softLimit;
    view.showingMe = found.showingMe;
    view.biggestRatio = own->uiBiggestRatio.load();
    view.biggestSize = own->uiBiggestVideoSize.load();
    view.bigViewShare = own->uiBigViewShare.load();
    view.logDetail = logDetail;

    // The main rate is corrected for the drawn video size after the split, and audio is settled
    // last from the corrected rates.
    StreamRates rates = adjustMainForVideoSize(splitStreams(split), view);
    rates.audio = finalAudio(rates, split.softLimit);
    // These stored rates also serve callers that ask again within the recompute interval.
    mainBitrate_ = rates.main;
    thumbBitrate_ = rates.thumb;
    audioBitrate_ = rates.audio;

    logMetricsByRate(totalBefore, found.members, survey.logSlot);
    return rates.main;
}

void VRLMetrix::logMetricsByRate(int totalBefore, int n, int logSlot) {
    // A total that moved by 5 percent or less doubles n and so logs more rarely: from 1000, any
    // change up to 50 counts as steady.
    const int nLog = std::abs(totalBefore - totalBitrate_) <= totalBefore / 20 ? 2 * n : n;
    bool poor = false;
    if (myMember_) {
        // -1 is "not measured", not a poor figure.
        const auto info = myMember_->networkInfo();
        // A score of -1 has to be excluded explicitly, as it is below 33; an unmeasured loss of -1
        // fails the test by itself.
        poor = (info->score != -1 && info->score < 33) || info->lossRateUp > 30 || info->lossRateDown > 30;
    }
    if (logSlot == 0 || poor) {
        printLog(true);
        return;
    }
    const uint32_t draw = vrl::Random::u32();
    if (nLog <= 1) {
        printLog(draw % 5 == 0);
    } else if (nLog <= 5) {
        const uint32_t d = draw % static_cast<uint32_t>(2 * nLog);
        // With nLog 3, d runs from 0 to 5: 0 calls printLog(false), 3 calls printLog(true), and
        // the other values print nothing.
        if (d % static_cast<uint32_t>(nLog) == 0) printLog(d % 2 == 1);
    } else if (nLog <= 11) {
        if (draw % static_cast<uint32_t>(nLog) == 0) printLog(true);
    } else {
        const uint32_t d = draw % static_cast<uint32_t>(nLog);
        // With nLog 14, d = 0 calls printLog(false) and d = 7 calls printLog(true), so about one
        // run in seven prints.
        if (d % static_cast<uint32_t>(nLog / 2) == 0) printLog(d % 2 == 1);
    }
}
