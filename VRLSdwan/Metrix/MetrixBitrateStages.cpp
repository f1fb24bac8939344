/*
 * Turns what the survey found about the other participants into audio, thumbnail and main video
 * rates. Candidates are derived first; their payload share and the total budget then feed the
 * split, which sets audio before the videos because the thumbnail gives up room for it. The main
 * rate is next fitted to how large this user is shown, and audio is checked last against the final
 * video rates. The stages pass plain records by value and keep no state, so the caller must run
 * them in this order.
 */
#include "VRLSdwan/Metrix/MetrixBitrateStages.h"

#include <algorithm>

#include "VRLSdwan/Metrix/MetrixBitratePolicy.h"
#include "VRLSdwan/Metrix/MetrixMath.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrl {
namespace metrix {

namespace {

// A survey figure of kNoBandwidth after the overhead deduction is still "none".
constexpr int kNoneAdjusted = 99900001;
constexpr int kPerMemberOverhead = 6;
constexpr int kBaseOverhead = 80;
constexpr int kMaxShareDivisor = 6;
constexpr int kMainFloor = 280;
constexpr int kMainDefault = 320;
constexpr int kThumbCap = 1000;
constexpr int kSmallVideo = 64;
constexpr int kAudioHeadroom = 360;
constexpr int kFullHd = 1920 * 1080;
// Payload percent and shares are computed per 120 (percent plus headroom).
constexpr int kShareDivisor = 120;

using Policy = BitratePolicy;

}  // namespace

BitrateCandidates bitrateCandidates(const ParticipantSurvey& survey, int uplinkKbps) {
    BitrateCandidates out;
    const int mo = std::min(survey.micOpen, kMaxShareDivisor);
    out.micShares = mo;
    const int n = survey.members;
    // Overhead is taken off before sharing between microphones: 1000 with 4 members and 2 open
    // microphones gives (1000 - 24 - 80) / 2 = 448. No open microphone counts as one, which avoids
    // dividing by zero.
    const int allAdj = (survey.minAll - kPerMemberOverhead * n - kBaseOverhead) / (mo == 0 ? 1 : mo);
    if (survey.hasMain) {
        // A figure from 280 to 319 is rounded up to 320, while one below 280 is kept as it is.
        const bool inFloorBand = survey.minMain >= kMainFloor && survey.minMain < kMainDefault;
        out.main = (survey.minMain == kNoBandwidth || inFloorBand) ? kMainDefault : survey.minMain;
    } else if (survey.minThumb != kNoBandwidth) {
        out.main = survey.minThumb;
    } else {
        out.main = allAdj >= kNoneAdjusted ? kMainDefault : allAdj;
    }
    out.thumb = std::min(survey.minThumb == kNoBandwidth ? kSmallVideo : survey.minThumb, kThumbCap);
    // The floor applies only if both figures are small, so a low main candidate stays when the
    // overall share is sufficient.
    out.mainOrFloor = (allAdj < kSmallVideo && out.main <= kSmallVideo) ? kSmallVideo : out.main;
    out.allShare = (allAdj >= kSmallVideo && allAdj < kNoneAdjusted) ? allAdj : kSmallVideo;
    // The uplink counts as the limit if it cannot exceed main plus 360, or main plus thumbnail.
    // With main 700, an uplink of 1000 is limited because 1060 is needed.
    out.limitedByUp = uplinkKbps <= out.mainOrFloor + kAudioHeadroom || uplinkKbps <= out.mainOrFloor + out.thumb;
    return out;
}

int shareOfAll(const BitrateCandidates& candidates, int payloadPercent) {
    // Dividing by 120 rather than 100 leaves headroom: 448 at 78 percent gives 291, not 349.
    return static_cast<int>(static_cast<int64_t>(candidates.allShare) * payloadPercent / kShareDivisor);
}

namespace {

int audioRate(const StreamSplitInputs& in) {
    const int T = in.total;
    int audio = std::min(in.allShare, truncToInt(0.2 * T));
    // The thumbnail budget is a rate times a percentage, so dividing by 240 gives audio at most
    // half of the thumbnail's share per 120.
    if (in.hasThumb) audio = std::min(audio, in.thumbBudget / 240);
    if (audio > 320) audio = std::min(audio, in.hasThumb ? 320 : 400);
    return Policy::audioUnderSoftLimit(audio, in.softLimit);
}

}  // namespace

StreamRates splitStreams(const StreamSplitInputs& in) {
    const int T = in.total;
    const int TB = in.thumbBudget;
    int audio = audioRate(in);
    // At least 24 is reserved for audio even when its rate is lower. A candidate of 500 at 78
    // percent gives 39000 / 120 = 325, so audio at 100 leaves 225.
    int thumb = TB / kShareDivisor - std::max(audio, 24);
    int main = 0;
    // With a share below 49 and the own microphone muted, audio drops to 6 and the thumbnail gets
    // the rest.
    if (TB <= 5879 && in.ownMuted) {
        audio = 6;
        thumb = TB / kShareDivisor - 6;
    }
    thumb = std::clamp(thumb, 13, 600);
    if (in.hasMain) {
        thumb = std::min(thumb, 400);
        // Only a limited uplink makes main pay for the thumbnail: with total 1000 and thumbnail
        // 225, main is 575 when limited and 800 otherwise.
        if (in.limitedByUp) {
            thumb = std::min(thumb, truncToInt(0.3 * T));
            main = truncToInt(0.8 * T) - thumb;
            if (main <= 24) main = 24;
            if (thumb <= 12) thumb = 13;
        } else {
            main = truncToInt(0.8 * T);
        }
    } else if (in.showingMe == 0) {
        main = 12;
        thumb = 12;
        // No layout shows this user, so the videos stay at 12 and low audio may take two thirds of
        // the total, at least 40. The total must be above 40 for that minimum to fit.
        if (audio <= 39 && T >= 41 && !in.ownMuted) audio = std::max(2 * T / 3, 40);
    } else if (in.limitedByUp) {
        thumb = std::min(thumb, truncToInt(0.8 * T));
        main = std::clamp(truncToInt(0.9 * T) - thumb, 24, 100);
        if (thumb <= 12) thumb = 13;
    } else {
        main = std::clamp(T - thumb, 24, 200);
    }
    return StreamRates{audio, thumb, main};
}

namespace {

// The view size the soft limit lets count (V): between the largest share of
// a screen and the largest view, closer to the share the smaller the limit.
int effectiveViewSize(const VideoSizeInputs& in, double sizeRatio) {
    const int U = in.softLimit;
    const int S = in.biggestSize;
    const float r = in.biggestRatio;
    if (!(U > 0 && S > 0 && U <= 1599 && sizeRatio > r)) return S;
    const double Y0 = static_cast<double>(r) * kFullHd;
    const double d = (S - Y0) / (U < 800 ? 4 : 3);
    // The growth over the screen share is capped at 15 or 30 percent. With r 0.1, S 1000000 and U
    // 500, Y0 is about 207360 and a quarter of the gap is 198160, so only 31104 is added and V is
    // 238464.
    const double c = U < 800 ? 0.15 : 0.3;
    const double add = (Y0 != 0 && d / Y0 > c) ? c * Y0 : d;
    return truncToInt(Y0 + add);
}

// The share of the screen the main stream is sized for (rp).
double sizingRatio(const VideoSizeInputs& in, double sizeRatio, double softFactor) {
    const float r = in.biggestRatio;
    // The view size suggests a larger share than the layout reports, so the share may grow by up
    // to half, never past 0.33. From r 0.1 and sizeRatio 0.48 it becomes 0.15.
    if (in.biggestSize > 0 && sizeRatio > r)
        return (r < 0.25f && softFactor > 0.47) ? std::min({0.33, r * 1.5, (sizeRatio + r) * 0.5}) : r;
    return r < 0.005f ? 0.005 : r;
}

// The main rate for a view share `rp` out of `budget` (adjust_byratio).
int rateByRatio(int budget, double rp) {
    // Small shares start from a fixed base so that the rate does not collapse: a budget of 1000
    // gives 217 at 0.1 and 328 at 0.15, while 0.5 gives 525.
    if (rp <= 0.1) return truncToInt((budget - 100) * rp * 1.3 + 100);
    if (rp < 0.2) return truncToInt((budget - 150) * rp * 1.4 + 150);
    return truncToInt(budget * rp * 1.05);
}

// Boost of the soft-limit cap when the big views show this user (0: none).
double bigViewBoost(float Bs, int U) {
    // A share of 0.8 under a limit below 601 falls through to 1.2.
    if (Bs >= 0.8f && U >= 601) return 1.3;
    if (Bs >= 0.473f) return 1.2;
    if (Bs >= 0.428f) return 1.1;
    return 0;
}

// Boost of the view share when few people show this user, or show it big,
// or the soft limit is high (0: none).
double ratioBoost(double rp, int c, float Bs, int U) {
    // This branch always returns a boost. Smaller shares, or many viewers without a big view,
    // reach the second test and need a limit above 2000.
    if (rp > 0.12 && (c < 4 || Bs > 0.4f)) {
        if (U >= 601 && (c == 1 || Bs >= 0.8f)) return 1.3;
        if (c == 2 || Bs >= 0.473f) return 1.2;
        if (Bs >= 0.428f) return 1.15;
        return 1.1;
    }
    if (U >= 2001 && !(c >= 3 && Bs <= 0.45f)) {
        if (c == 1 || Bs >= 0.8f) return 1.4;
        if (c == 2 || Bs >= 0.473f) return 1.3;
        return 1.2;
    }
    return 0;
}

}  // namespace

StreamRates adjustMainForVideoSize(const StreamRates& split, const VideoSizeInputs& in) {
    StreamRates out = split;
    const int T = in.total;
    const int U = in.softLimit;
    const float r = in.biggestRatio;
    const int S = in.biggestSize;
    const int Q = split.main;
    // Without a usable ratio or size, or with main below 221, the size rules are skipped. Main
    // above 100 is then held to 201, or to 101 when nobody shows this user.
    if ((!(r > 0.005f && r < 0.2f) && S <= 0) || Q < 221) {
        if (Q > 100) out.main = in.showingMe == 0 ? 101 : std::min(Q, 201);
        if (in.logDetail) VRL_LOGI("suggested bitrate:%d", T);
        return out;
    }
    const double sRatio = static_cast<double>(S) / kFullHd;
    const int V = effectiveViewSize(in, sRatio);
    const int W = Policy::sizeCap(V, Q);
    double X = Policy::softFactor(U);
    const bool smallView = S >= 1 && S <= 26880;
    int Y = truncToInt(W * X);
    if (Y <= 99) Y = std::max(Y, smallView ? 50 : 60);
    const double rp = sizingRatio(in, sRatio, X);
    // A soft limit above Q serves as the budget, yet the result stays within Q: U 2000, Q 1000 and
    // rp 0.3 give 630 instead of 315.
    int byRatio = std::min(rateByRatio((U > Q && U > 0) ? U : Q, rp), Q);
    const float Bs = in.bigViewShare;
    if (in.logDetail)
        VRL_LOGI("suggested bitrate:%d, mainbitrate before video size/radio adjust:%d,adjust_byratio:%d,"
                 "adjust_bysizelimit:%d,max_bysoftLimit:%d. radio:%f (%f), size:%d (%d), softBitrate radio:%f (%d). "
                 "meisBiggestRadio:%f",
                 T, Q, byRatio, W, Y, static_cast<double>(r), rp, S, V, X, U, static_cast<double>(Bs));
    bool boosted = false;
    const double k = bigViewBoost(Bs, U);
    if (k > 0) {
        Y = truncToInt(Y * k);
        X *= k;
        boosted = true;
    }
    const double k2 = ratioBoost(rp, in.showingMe, Bs, U);
    double shown = rp;
    if (k2 > 0) {
        // The share is capped at 1 so that Q * rs2 cannot exceed Q, and the boost can only raise
        // byRatio.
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
    if (in.logDetail && boosted)
        VRL_LOGI("After last adjusted,adjust_byratio:%d,max_bysoftLimit:%d. radio:%f. adjust_softLimit-radio:%f",
                 byRatio, Y, shown, X);
    // When boosted with a factor still below 1, the size cap W applies again, so the boost cannot
    // lift main over it. As byRatio is at most Q, main never grows beyond the split.
    out.main = std::min((boosted && X < 1.0) ? std::min(W, Y) : Y, byRatio);
    // The thumbnail must not exceed main. From 161 up, with a view of at most 230400 pixels, it
    // drops to 80 percent: main 200 gives 160.
    if (out.thumb >= out.main) {
        out.thumb = out.main;
        if (out.main >= 161 && S <= 230400) out.thumb = truncToInt(0.8 * out.main);
    }
    return out;
}

int finalAudio(const StreamRates& rates, int softLimit) {
    const int U = softLimit;
    // Audio is cut to the larger video only when it exceeds both: audio 100 with main 60 and
    // thumbnail 40 becomes 60. Limits outside 81 to 239, including none, leave it alone.
    if (U >= 81 && U <= 239 && rates.audio > rates.main && rates.audio > rates.thumb)
        return std::max(rates.main, rates.thumb);
    return rates.audio;
}

}  // namespace metrix
}  // namespace vrl
