// Repair-rate and bitrate decisions.
#include <algorithm>
#include <cmath>

#include "VRLSdwan/Metrix/MetrixBitratePolicy.h"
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
constexpr int64_t kRecomputeMs = 500;
constexpr int kDefaultLoss = 10;
constexpr int kDefaultRtt = 50;
constexpr int kLossBoostFrom = 5;
constexpr int kLossBoost = 8;
constexpr int kPermitStepFrom = 501;
constexpr int kMaxRepair = 90;
constexpr int kRepairSmoothLimit = 453;
constexpr int kJumpFrom = 20;
constexpr uint32_t kRepairLogOneIn = 40;
constexpr int kNone = 99999999;
constexpr int kNoneAdjusted = 99900001;
constexpr int kPerMemberOverhead = 6;
constexpr int kBaseOverhead = 80;
constexpr int kMaxShareDivisor = 6;
constexpr int kMinShare = 20;
constexpr int kMainFloor = 280;
constexpr int kMainDefault = 320;
constexpr int kThumbLow = 80;
constexpr int kThumbHigh = 320;
constexpr int kThumbCap = 1000;
constexpr int kSmallVideo = 64;
constexpr int kAudioHeadroom = 360;
constexpr int kMaxRiseTarget = 2000;
constexpr int64_t kSilenceAfterMs = 400;
constexpr int kFullHd = 1920 * 1080;

}  // namespace

int VRLMetrix::suggestedRepairRate() {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::wallMs();
    if (lastRepairRateTime_ != 0 && now - lastRepairRateTime_ <= kRecomputeMs) return repairRate_;
    lastRepairRateTime_ = now;
    auto ownIt = members_.find(myUid_);
    if (ownIt == members_.end() || !ownIt->second) return 20;
    const auto own = ownIt->second;
    int up = own->lossRateUp();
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
        if (isServiceUid(uid)) continue;
        const int l = m->lossRateDown();
        if (l == -1) continue;
        ++k;
        sum += l;
        largest = std::max(largest, l);
    }
    if (k > 0) averageLossDown_ = (largest + 2 * (sum / k)) / 3;
    const int ownRtt = own->avgRTT();
    meAvgRTT_ = ownRtt == -1 ? kDefaultRtt : ownRtt;
    avgRTTDown = rttCount > 0 ? rttSum / rttCount : -1;

    // Peer figures can be far out of range; the policy works on percentages.
    const int lossUp = std::clamp(recentLossUp.load(), 0, 100);
    const int lossDown = std::clamp(averageLossDown_.load(), 0, 100);
    int g = lossUp + lossDown;
    if (g > kLossBoostFrom) g += kLossBoost;
    int h = g;
    const int permitted = maxPermitBitrate_;
    if (permitted >= kPermitStepFrom) {
        const int p = std::min((permitted - 500) / 100, 20);
        const int t = std::clamp((avgRTTDown + meAvgRTT_) / 20, 0, p);
        h = t * (100 - g) / 100 + g;
        const int q = std::clamp(2 * own->receivedNackLastFiveSecond(), 0, p);
        h = (100 - h) * q / 100 + h;
    }
    const int old = repairRate_;
    repairRateJump_ = h - old > kJumpFrom ? h - old : 0;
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
        const int64_t now = vrl::KitClock::wallMs();
        if (lastBitrateTime_ != 0 && now - lastBitrateTime_ <= kRecomputeMs) return mainBitrate_;
        lastBitrateTime_ = now;
        result = runBitrateDecision(now, events);
    }
    raise(events);
    return result;
}

int VRLMetrix::runBitrateDecision(int64_t now, EventList& events) {
    // A. preparation
    refreshUiAsBigViewFactor();
    const auto own = myMember_;
    if (!own) return 800;
    const auto ownLayout = own->lastUILayout();
    const bool ownMuted = ownLayout && ownLayout->isMuted();

    // B. uplink budget
    int bup = own->bandwidthUp();
    if (bup >= 2001) {
        const int lim = findPolicyBandwidthLimit(upBandStat_.data());
        policyLimitUp_ = lim;
        if (lim != 0 && lim < bup) bup = lim;
    }
    if (bup == -1) {
        bup = own->bandwidthDown();
        if (bup == -1) bup = initialBandwidth_;
    }
    const int effectiveLimit = std::max(bandwidthUpperLimit.load() - bandwidthReduction_.load(), 0);
    const int b = std::min(std::max(bup, 0), effectiveLimit);
    const int prevUp = smoothedBandwidthUp_;
    const int bupLimited = b > prevUp ? (b + 4 * prevUp) / 5 : (b + prevUp) / 2;
    smoothedBandwidthUp_ = bupLimited;

    // C. participant survey
    const auto P = activeParticipants_;
    const int n = P ? static_cast<int>(P->size()) : 1;
    int realUser = 1;
    if (P) {
        realUser = 0;
        for (const auto& kv : *P)
            if (kv.first != myUid_ && !isNonUserUid(kv.first)) ++realUser;
    }
    const int logSlot = static_cast<int>(vrl::Random::fastRandom() % (n < 8 ? 6 : 12));
    int micOpen = 0, minAll = kNone, minMain = kNone, minThumb = kNone;
    long long firstMicOpenUser = 0, minMainUid = 0, minThumbUid = 0;
    bool hasMain = false, hasThumb = false;
    int hasMeCnt = 0, interruptedCnt = 0, nobdownCnt = 0, notForegroundCnt = 0;
    if (P) {
        for (const auto& kv : *P) {
            const long long u = kv.first;
            if (u == myUid_ || isServiceUid(u)) continue;
            auto it = members_.find(u);
            const auto m = it != members_.end() ? it->second : nullptr;
            const auto L = m ? m->lastUILayout() : nullptr;
            if (m && L) {
                if (L->isInterrupted()) {
                    ++interruptedCnt;
                    continue;
                }
                if (!L->isMuted()) {
                    if (micOpen == 0) firstMicOpenUser = u;
                    ++micOpen;
                }
                int bd = m->bandwidthDown();
                if (bd == -1) {
                    ++nobdownCnt;
                    continue;
                }
                if (bd < 0) {
                    VRL_LOGW("bdown of user %lld < 0 but not -1. Ignore it", u);
                    ++nobdownCnt;
                    continue;
                }
                minAll = std::min(minAll, bd);
                if (!L->isForeground()) {
                    ++notForegroundCnt;
                    continue;
                }
                if (!L->hasMember(myUid_)) continue;
                bool changed = false;
                auto cached = m->refreshLastMemberUIOfMe(myUid_, changed);
                if (changed) events.emplace_back(u, VRLDeviceStatusEventUIOfMeChanged);
                // The rule fills in the record; work on a copy of the shared one.
                std::shared_ptr<OXMemberUIOfMeInfo> info =
                    cached ? std::make_shared<OXMemberUIOfMeInfo>(*cached) : nullptr;
                const int before = bd;
                const int sel = selectStreamByBandwidthAndVideoSize(*L, u, bd, info, myUid_, n);
                if (sel == 0 || sel == 3) {
                    if (bd < minMain) {
                        minMain = bd;
                        minMainUid = u;
                    }
                    hasMain = true;
                } else if (sel == 1 || sel == 4) {
                    if (bd < minThumb) {
                        minThumb = bd;
                        minThumbUid = u;
                    }
                    hasThumb = true;
                } else if (logSlot == 0) {
                    VRL_LOGI("user novideo for me:%lld, orig-bdown:%d, bdown for me:%d. layout:%s", u, before, bd,
                             m->layoutDesc(4).c_str());
                }
                ++hasMeCnt;
            } else {
                int bd = m ? m->bandwidthDown() : initialBandwidth_.load();
                if (bd == -1) bd = initialBandwidth_;
                const int share = std::max(kMinShare, (bd - kPerMemberOverhead * n - kBaseOverhead) /
                                                          std::max(1, std::min(realUser, kMaxShareDivisor)));
                if (n <= 19) {
                    VRL_LOGI("user %lld no layout. ori-bdown:%d, bdown:%d, realUser:%d", u, bd, share, realUser);
                } else if (vrl::Random::fastRandom() % static_cast<uint32_t>(n / 10) == 0) {
                    VRL_LOGI("(%d/1) user %lld no layout. ori-bdown:%d, bdown:%d, realUser:%d", n / 10, u, bd, share,
                             realUser);
                }
                if (share > kMainFloor - 1 || n == 2) {
                    hasMain = true;
                    if (share < minMain) {
                        minMain = share;
                        minMainUid = u;
                    }
                }
                if (share >= kThumbLow && share <= kThumbHigh) {
                    hasThumb = true;
                    if (share < minThumb) {
                        minThumb = share;
                        minThumbUid = u;
                    }
                }
            }
        }
    }
    if (logSlot == 0)
        VRL_LOGI("(1/6) calc bitrate here. numMicOpen:%d, firstMicOpenUser:%lld, numRealUser:%d, minMain:%d, "
                 "minThumb:%d,minAll:%d. actsize:%d. interruptedcnt:%d,nobdowncnt:%d,isnotForegroundcnt:%d,hasMeCnt:%d. "
                 "minMainUid:%lld,minThumbUid:%lld",
                 micOpen, firstMicOpenUser, realUser, minMain, minThumb, minAll, P ? n : 0, interruptedCnt, nobdownCnt,
                 notForegroundCnt, hasMeCnt, minMainUid, minThumbUid);
    micOpenCount = micOpen;

    // D. candidates
    const int mo = std::min(micOpen, kMaxShareDivisor);
    const int allAdj = (minAll - kPerMemberOverhead * n - kBaseOverhead) / (mo == 0 ? 1 : mo);
    int mainCand;
    if (hasMain) {
        mainCand = (minMain == kNone || (minMain >= kMainFloor && minMain < kMainDefault)) ? kMainDefault : minMain;
    } else if (minThumb != kNone) {
        mainCand = minThumb;
    } else {
        mainCand = allAdj >= kNoneAdjusted ? kMainDefault : allAdj;
    }
    const int thumbCand = std::min(minThumb == kNone ? kSmallVideo : minThumb, kThumbCap);
    const int aF = (allAdj < kSmallVideo && mainCand <= kSmallVideo) ? kSmallVideo : mainCand;
    const int allClamp = (allAdj >= kSmallVideo && allAdj < kNoneAdjusted) ? allAdj : kSmallVideo;
    // A peer may report a downlink near the int range; keep the audio share in 64 bits.
    const auto shareOfAll = [&](int pay) { return static_cast<int>(static_cast<int64_t>(allClamp) * pay / 120); };
    const bool limitedByUp = bupLimited <= aF + kAudioHeadroom || bupLimited <= aF + thumbCand;

    // E. permitted maximum
    const int h = Policy::permittedMaximum(std::min(aF, bupLimited));
    maxPermitBitrate_ = h;

    // F. payload share
    const int rr = suggestedRepairRate();
    const int payload = Policy::payloadPercent(rr);
    int target = Policy::payloadTarget(h, rr);

    // G. silence
    if (target > 400 || noReceivedWarning_) {
        if (micOpen == 0 && (!ownLayout || ownLayout->memberCnt() == 0)) {
            noReceivedWarning_ = false;
        } else {
            const int64_t silence = vrl::KitClock::serverMs() - lastReceiveTimestamp_.load();
            if (silence > kSilenceAfterMs) {
                noReceivedWarning_ = true;
                int w = 0;
                target = Policy::silenceTarget(target, silence, w);
                VRL_LOGI("%s %dms %s %d%% to: %d. micOpenNum:%d, my ui layout member cnt:%d\n", "网络抖动: ",
                         static_cast<int>(silence), "内没有收到流量，发送带宽降 ", w, target, mo,
                         ownLayout ? ownLayout->memberCnt() : 0);
            } else {
                noReceivedWarning_ = false;
            }
        }
    }

    // H. total budget
    const int m = totalBitrate_;
    const int steps = Policy::totalSteps(m, limitedByUp, now - lastChangeTime_);
    if (target > m) target = std::min(target, m + kMaxRiseTarget);
    bool halved = false;
    const int total = Policy::nextTotal(target, m, steps, maxPermitBitrate_, halved);
    if (halved)
        VRL_LOGI("reduced br is much larger than maxPermit. Using half reduced br. bup:%d, maxPermit:%d, br:%d,last "
                 "bitrate:%d. reduced:%d,half reduced:%d",
                 bupLimited, maxPermitBitrate_.load(), target, m, (target + 2 * m) / 3, total);
    totalBitrate_ = total;
    if (logSlot == 0)
        VRL_LOGI("br is: %d, bitrate: %d. minAll:%d. bup:%d, policyLimitUp:%d,maxPermit:%d. bupLimited:%d. minThumb:%d",
                 target, total, shareOfAll(payload), bupLimited, policyLimitUp_.load(), maxPermitBitrate_.load(),
                 limitedByUp ? 1 : 0, thumbCand * payload / 120);

    // I. audio
    const int T = total;
    const int A = shareOfAll(payload);
    const int TB = thumbCand * payload;
    const int U = softBitrateLimit.load();
    int audio = std::min(A, truncToInt(0.2 * T));
    if (hasThumb) audio = std::min(audio, TB / 240);
    if (audio > 320) audio = std::min(audio, hasThumb ? 320 : 400);
    audio = Policy::audioUnderSoftLimit(audio, U);

    // J. thumbnail and main video
    int thumb = TB / 120 - std::max(audio, 24);
    int main = 0;
    if (TB <= 5879 && ownMuted) {
        audio = 6;
        thumb = TB / 120 - 6;
    }
    thumb = std::clamp(thumb, 13, 600);
    if (hasMain) {
        thumb = std::min(thumb, 400);
        if (limitedByUp) {
            thumb = std::min(thumb, truncToInt(0.3 * T));
            main = truncToInt(0.8 * T) - thumb;
            if (main <= 24) main = 24;
            if (thumb <= 12) thumb = 13;
        } else {
            main = truncToInt(0.8 * T);
        }
    } else if (hasMeCnt == 0) {
        main = 12;
        thumb = 12;
        if (audio <= 39 && T >= 41 && !ownMuted) audio = std::max(2 * T / 3, 40);
    } else if (limitedByUp) {
        thumb = std::min(thumb, truncToInt(0.8 * T));
        main = std::clamp(truncToInt(0.9 * T) - thumb, 24, 100);
        if (thumb <= 12) thumb = 13;
    } else {
        main = std::clamp(T - thumb, 24, 200);
    }

    // K. video-size adjustment of the main stream
    const float r = own->uiBiggestRatio.load();
    const int S = own->uiBiggestVideoSize.load();
    const int Q = main;
    if ((!(r > 0.005f && r < 0.2f) && S <= 0) || Q < 221) {
        if (Q > 100) main = hasMeCnt == 0 ? 101 : std::min(Q, 201);
        if (logSlot == 0) VRL_LOGI("suggested bitrate:%d", T);
    } else {
        const double sRatio = static_cast<double>(S) / kFullHd;
        int V = S;
        if (U > 0 && S > 0 && U <= 1599 && sRatio > r) {
            const double Y0 = static_cast<double>(r) * kFullHd;
            const double d = (S - Y0) / (U < 800 ? 4 : 3);
            const double c = U < 800 ? 0.15 : 0.3;
            const double add = (Y0 != 0 && d / Y0 > c) ? c * Y0 : d;
            V = truncToInt(Y0 + add);
        }
        const int W = Policy::sizeCap(V, Q);
        double X = Policy::softFactor(U);
        const bool smallView = S >= 1 && S <= 26880;
        int Y = truncToInt(W * X);
        if (Y <= 99) Y = std::max(Y, smallView ? 50 : 60);
        double rp;
        if (S > 0 && sRatio > r)
            rp = (r < 0.25f && X > 0.47) ? std::min({0.33, r * 1.5, (sRatio + r) * 0.5}) : r;
        else
            rp = r < 0.005f ? 0.005 : r;
        const int aX = (U > Q && U > 0) ? U : Q;
        int byRatio;
        if (rp <= 0.1)
            byRatio = truncToInt((aX - 100) * rp * 1.3 + 100);
        else if (rp < 0.2)
            byRatio = truncToInt((aX - 150) * rp * 1.4 + 150);
        else
            byRatio = truncToInt(aX * rp * 1.05);
        byRatio = std::min(byRatio, Q);
        const float Bs = own->uiBigViewShare.load();
        if (logSlot == 0)
            VRL_LOGI("suggested bitrate:%d, mainbitrate before video size/radio adjust:%d,adjust_byratio:%d,"
                     "adjust_bysizelimit:%d,max_bysoftLimit:%d. radio:%f (%f), size:%d (%d), softBitrate radio:%f (%d). "
                     "meisBiggestRadio:%f",
                     T, Q, byRatio, W, Y, static_cast<double>(r), rp, S, V, X, U, static_cast<double>(Bs));
        bool boosted = false;
        double k = 0;
        if (Bs >= 0.8f && U >= 601)
            k = 1.3;
        else if (Bs >= 0.473f)
            k = 1.2;
        else if (Bs >= 0.428f)
            k = 1.1;
        if (k > 0) {
            Y = truncToInt(Y * k);
            X *= k;
            boosted = true;
        }
        const int c = hasMeCnt;
        double k2 = 0;
        if (rp > 0.12 && (c < 4 || Bs > 0.4f)) {
            if (U >= 601 && (c == 1 || Bs >= 0.8f))
                k2 = 1.3;
            else if (c == 2 || Bs >= 0.473f)
                k2 = 1.2;
            else if (Bs >= 0.428f)
                k2 = 1.15;
            else
                k2 = 1.1;
        } else if (U >= 2001 && !(c >= 3 && Bs <= 0.45f)) {
            if (c == 1 || Bs >= 0.8f)
                k2 = 1.4;
            else if (c == 2 || Bs >= 0.473f)
                k2 = 1.3;
            else
                k2 = 1.2;
        }
        double shown = rp;
        if (k2 > 0) {
            const double rs2 = std::min(1.0, k2 * rp);
            shown = rs2;
            if (Q * rs2 > byRatio) {
                byRatio = truncToInt(Q * rs2);
                boosted = true;
            }
        }
        if (Y <= 99) {
            if (U > 399 && !smallView) Y = std::min(Y, 80);
            Y = std::min(Y, W);
        }
        if (logSlot == 0 && boosted)
            VRL_LOGI("After last adjusted,adjust_byratio:%d,max_bysoftLimit:%d. radio:%f. adjust_softLimit-radio:%f",
                     byRatio, Y, shown, X);
        main = std::min((boosted && X < 1.0) ? std::min(W, Y) : Y, byRatio);
        if (thumb >= main) {
            thumb = main;
            if (main >= 161 && S <= 230400) thumb = truncToInt(0.8 * main);
        }
    }

    // L. final audio check
    if (U >= 81 && U <= 239 && audio > main && audio > thumb) audio = std::max(main, thumb);
    mainBitrate_ = main;
    thumbBitrate_ = thumb;
    audioBitrate_ = audio;

    // M. metrics log
    logMetricsByRate(m, n, logSlot);
    return main;
}

void VRLMetrix::logMetricsByRate(int totalBefore, int n, int logSlot) {
    const int nLog = std::abs(totalBefore - totalBitrate_) <= totalBefore / 20 ? 2 * n : n;
    bool poor = false;
    if (myMember_) {
        // -1 is "not measured", not a poor figure.
        const auto info = myMember_->networkInfo();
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
        if (d % static_cast<uint32_t>(nLog) == 0) printLog(d % 2 == 1);
    } else if (nLog <= 11) {
        if (draw % static_cast<uint32_t>(nLog) == 0) printLog(true);
    } else {
        const uint32_t d = draw % static_cast<uint32_t>(nLog);
        if (d % static_cast<uint32_t>(nLog / 2) == 0) printLog(d % 2 == 1);
    }
}
