// Which stream a viewer gets of a target, how widely members show each
// member big, and the lowest downlink among ordinary members.
#include <algorithm>

#include "VRLSdwan/Metrix/MetrixMath.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kPerMemberOverhead = 6;
constexpr int kBaseOverhead = 80;
constexpr int kMinShare = 20;
constexpr int kBumpAvail = 480;
constexpr int kBumpTo = 100;
constexpr int kBumpSmallAvail = 1680;
constexpr int kBumpSmallUpTo = 63;
constexpr int kBumpSmallTo = 64;
constexpr int kMainPerLevel = 280;
constexpr int kStopBelow = 40;
constexpr int kKeepThumbBelow = 65;
constexpr double kBigView = 0.8;
constexpr size_t kMaxBandwidthValues = 128;
constexpr int kLowPerMember = 150;
constexpr int kHighPerMember = 250;
}  // namespace

// Takes the viewer's whole bandwidth in the bandwidth argument and leaves the target's share
// there. A streamType of 1 to 3 already set in info decides at once, as 0 to 2, and leaves
// bandwidth untouched. Otherwise the share, the target's big-view level and the CPU load decide.
int VRLMetrix::selectStreamByBandwidthAndVideoSize(const VRLMetrixDataUILayout& layout, long long viewerUid,
                                                   int& bandwidth, std::shared_ptr<OXMemberUIOfMeInfo>& info,
                                                   long long targetUid, int participants) {
    if (info && info->streamType != 0) {
        if (info->streamType >= 1 && info->streamType <= 3) return info->streamType - 1;
        VRL_LOGE("unexpected streamType:%d in OXMemberUIOfMeInfo of %lld", info->streamType, targetUid);
    }
    if (!info) info = std::make_shared<OXMemberUIOfMeInfo>();
    // The totals are computed once, so a caller passing the same info for several targets does not
    // repeat that work.
    if (info->viewerUid == 0 && info->memberCount == 0) layout.refreshOXMemberUITotalInfo(*info, viewerUid);
    float area;
    if (viewerUid == targetUid)
        area = std::max(static_cast<float>(static_cast<int>(info->width) * info->height), info->biggestArea / 10);
    else
        area = layout.refreshOXMemberUIOfMeInfo(*info, targetUid);
    const int avail = bandwidth - kPerMemberOverhead * std::max(participants, 1);
    // Splits what is left after overhead by screen area. With 1000 and five participants, avail is
    // 970, and a target filling a quarter of the total area gets 890 / 4 = 222.
    const double share = static_cast<double>(avail - kBaseOverhead) * area / info->totalArea;
    bandwidth = std::max(vrl::metrix::truncToInt(share, kMinShare), kMinShare);
    // Lifts small shares when bandwidth is plentiful. With two others on screen, a share of 70
    // becomes 100, which turns a result of 4 into 1; in the second case 30 becomes 64, which turns
    // 2 into 4.
    if (bandwidth <= 99) {
        const bool twoOthers = (info->memberCount == 3 && info->viewerShowsSelf) || (info->memberCount == 2 && !info->viewerShowsSelf);
        if (avail > kBumpAvail && twoOthers)
            bandwidth = kBumpTo;
        else if (avail > kBumpSmallAvail && bandwidth <= kBumpSmallUpTo)
            bandwidth = kBumpSmallTo;
    }
    int level = 1;
    std::shared_ptr<VRLMetrixMember> target;
    {
        // The lock covers just the lookup; the shared pointer keeps the member alive afterwards.
        NLock lk(mutex_);
        auto it = members_.find(targetUid);
        if (it != members_.end()) target = it->second;
    }
    if (target) {
        level = target->uiBigViewLevel.load();
        const double screen = static_cast<double>(layout.screenWidth) * layout.screenHeight;
        // A target shown big by a single member, and filling over 80% of this screen, needs no
        // raised threshold.
        if (target->uiBigViewCount.load() == 1 && level > 1 && screen != 0 && area / screen > kBigView) level = 1;
    }
    if (participants == 2) return 0;
    // A higher level demands a larger share before 0 is returned: 280 at level 1, 840 at level 3.
    // High CPU load rules out 0 whatever the share, except in the two-party case above.
    if (layout.isHighCPULoad() || bandwidth < kMainPerLevel * level) {
        if (bandwidth < kStopBelow) return 2;
        if (bandwidth < kKeepThumbBelow) return 4;
        return 1;
    }
    return 0;
}

// Compares each member with every other member's foreground layout and stores the results on the
// member, where selectStreamByBandwidthAndVideoSize reads the level and count. Working on a copy
// of the map keeps the lock short during this pairwise pass.
void VRLMetrix::refreshUiAsBigViewFactor() {
    std::map<long long, std::shared_ptr<VRLMetrixMember>> members;
    {
        NLock lk(mutex_);
        members = members_;
    }
    const int N = static_cast<int>(members.size());
    for (const auto& [u, M] : members) {
        if (!M) {
            VRL_LOGE("should not happen: metrix member map member is empty for uid:%lld\n", u);
            continue;
        }
        int bigCount = 0, biggestSize = 0, shareCount = 0;
        float biggestRatio = 0;
        double shareSum = 0;
        for (const auto& [v, V] : members) {
            if (v == u || !V) continue;
            const auto L = V->lastUILayout();
            if (!L || !L->isForeground() || L->isInterrupted()) continue;
            const float r = L->uiRatioOfMember(u);
            if (static_cast<double>(r) > kBigView) ++bigCount;
            biggestRatio = std::max(biggestRatio, r);
            biggestSize = std::max(biggestSize, L->uiVideoSizeOfMember(u));
            if (u == myUid_) {
                const float s = L->uiBiggestRatioOfMember(u);
                if (s >= 0) {
                    shareSum += s;
                    ++shareCount;
                }
            }
        }
        // Integer division sets the steps: among 10 members, 3 big views give level 3, since 10 /
        // 4 is 2, while 2 give level 2 and 1 gives level 1.
        M->uiBigViewLevel = bigCount > N / 4 ? 3 : (bigCount > N / 10 ? 2 : 1);
        M->uiBigViewCount = bigCount;
        M->uiBiggestRatio = biggestRatio;
        M->uiBiggestVideoSize = biggestSize;
        // Nobody's layout contributing means no big-view share at all.
        if (u == myUid_) M->uiBigViewShare = shareCount > 0 ? static_cast<float>(shareSum / shareCount) : 0.0f;
    }
}

// Unknown downlinks count as the initial bandwidth, and fewer than two usable values return it
// too. Also updates lowDownlinkFlag from our own figure.
int VRLMetrix::minBandwidthOfNormalParticipant() {
    std::map<long long, std::shared_ptr<VRLMetrixMember>> members;
    {
        NLock lk(mutex_);
        members = members_;
    }
    const int initial = initialBandwidth_;
    std::vector<int> values;
    int own = initial;
    for (const auto& [uid, m] : members) {
        if (!m) {
            VRL_LOGI("MetrixMember %lld is null", uid);
            continue;
        }
        if (vrl::metrix::isServiceUid(uid)) continue;
        int v = m->bandwidthDown();
        if (v == -1) v = initial;
        if (uid == myUid_) own = v;
        values.push_back(v);
        if (values.size() == kMaxBandwidthValues) {
            VRL_LOGW("incorrent member count:%d", static_cast<int>(members.size()));
            break;
        }
    }
    if (values.size() < 2) return initial;
    std::sort(values.begin(), values.end());
    const int a = values[0];
    const int c = static_cast<int>(values.size());
    // With two values the answer is the other side's: own 500 and other 800 give 800.
    if (c == 2) {
        lowDownlinkFlag = false;
        return a == own ? values[1] : a;
    }
    // The gap between the limits stops the flag from flickering: with four values it sets below
    // 600, clears above 1000 and holds in between.
    if (own < kLowPerMember * c && !lowDownlinkFlag) lowDownlinkFlag = true;
    if (own > kHighPerMember * c && lowDownlinkFlag) lowDownlinkFlag = false;
    // One very slow member does not drag the result down. In {200, 500, 900, 2000}, 200 is below
    // both 600 and 250, so 500 is returned, or 900 if 500 is our own. At least three values exist
    // here, so values[2] is valid.
    if (a < kLowPerMember * c && a < values[1] / 2) return values[1] == own ? values[2] : values[1];
    return a;
}

int VRLMetrix::uiAsBigViewCount() { return myMember_ ? myMember_->uiBigViewCount.load() : 0; }
