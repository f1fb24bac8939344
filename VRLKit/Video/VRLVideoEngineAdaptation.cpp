// How the engine adapts: the codec probe shared by the process, the codec
// towards each member, the members' views and demand, the frame skipping and
// camera rate under CPU load and the decoder-load flag.

#include <algorithm>
#include <atomic>

#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Entry order here is also the order of the entries in makeDecoderCapacity, and each value is an
// index into s_codecSupports. A codec added here needs room in both.
constexpr VideoCodecCategory kProbed[] = {VIDEO_CODEC_H264, VIDEO_CODEC_H265, VIDEO_CODEC_VP8, VIDEO_CODEC_VP9,
                                          VIDEO_CODEC_AV1};
constexpr int kSpareCpuCores = 3;
constexpr float kSpareCpuBelow = 50;
// This threshold and kBusyLogEvery steer more than logging: the Steady case of applyCpuLevel
// raises a very low camera rate inside the same test, so changing either one also changes how fast
// that rate recovers.
constexpr float kBusyLogAbove = 50;
constexpr uint32_t kBusyLogEvery = 5;
constexpr uint32_t kGpuLogEvery = 4;
constexpr uint32_t kSelfShownLogEvery = 30;
constexpr uint32_t kSelfShownRenewEvery = 100;
constexpr int kHighLevel = 8;
// Compared with the measured level, not with the level that is kept. A rise measured below this is
// stored, but the camera rate stays as it was.
constexpr int kLowestRisingLevel = 4;
// The highest wanted rate that is still raised by one, so the creep ends at 5.
constexpr int kCreepMaxRate = 4;

bool hardwareSupport(int s) { return s == VIDEO_CODEC_SUPPORT_HARDWARE || s == VIDEO_CODEC_SUPPORT_BOTH; }

}  // namespace

// ---- codec probe -------------------------------------------------------------------

void VRLVideoEngine::preCheckVideoAbilities(bool full) {
    // Nobody else stands for the owner in a direct call, so only the cancel flag can end this
    // probe early.
    runCodecProbe(full, [] { return false; });
}

void VRLVideoEngine::runCodecProbe(bool full, const std::function<bool()>& engineGone) {
    // One probe at a time writes the process-wide table, and the full flag
    // is set only once the table is complete.
    vrl::LockGuard lock(s_preCheckMutex);
    // Tested under the lock, so a caller that waited for another probe finds its result here and
    // returns without opening a codec. After a short probe only s_preChecked is set, which still
    // lets a full one through.
    if (s_allPreChecked || (s_preChecked && !full) || preCheckCancelled_.load() || engineGone()) return;
    const auto encoder = makeEncoderWrapper();
    // Counts everything above the software value as hardware, so this line depends on the numeric
    // order of the support values; hardwareSupport names them instead.
    s_has264HardwareEncoder = encoder->queryCodecSupport(VIDEO_CODEC_H264) > VIDEO_CODEC_SUPPORT_SOFTWARE;
    // Vouches for the H.264 encoder flag only. The table is not filled yet, and a short probe ends
    // right after this.
    s_preChecked = true;
    if (!full) return;
    const auto decoder = makeDecoderWrapper();
    for (const auto c : kProbed) {
        // Each query opens a codec: an engine going away must not wait for
        // the whole table. Left incomplete, the table is finished by the
        // next probe of the process.
        if (preCheckCancelled_.load() || engineGone()) {
            VRL_LOGI("video codec probe cancelled before %s", Corbalith::codecName(c));
            return;
        }
        // Column 0 holds decoding and column 1 encoding; makeDecoderCapacity reads the first,
        // IsSupportHWEncode and hardwareHevcEncoder the second.
        s_codecSupports[c][0] = decoder->queryCodecSupport(c);
        s_codecSupports[c][1] = encoder->queryCodecSupport(c);
    }
    // Announcing HEVC decoding makes members send HEVC; without a hardware
    // HEVC encoder here this client would not send it back, so it says no.
    if (!hardwareSupport(s_codecSupports[VIDEO_CODEC_H265][1])) s_codecSupports[VIDEO_CODEC_H265][0] = 0;
    for (const auto c : kProbed) {
        VRL_LOGI("video codec %s: de:%s; en:%s \n", Corbalith::codecName(c),
                 vrl::video::supportName(s_codecSupports[c][0]), vrl::video::supportName(s_codecSupports[c][1]));
    }
    // Comes after the HEVC correction above as well, because from here on IsSupportHWEncode trusts
    // the table and hardwareHevcEncoder fixes its answer for the process.
    s_allPreChecked = true;
}

// Reaches the probe thread in either of its phases: the atomic flag is read between two codecs of
// a running probe, while skipPreCheck_ ends the delay before it. A codec query already under way
// is not interrupted.
void VRLVideoEngine::cancelPreCheck() {
    preCheckCancelled_.store(true);
    {
        vrl::LockGuard lock(threadMutex_);
        // Set under the mutex the waiting thread holds while it tests the flag; otherwise the
        // notification could fall between its test and its wait and be lost until the timeout.
        skipPreCheck_ = true;
    }
    threadWake_.notify_all();
}

void VRLVideoEngine::startPreCheckThread() {
    // A thread still waiting or probing is left to do the job; one that has finished passes this
    // test and is replaced below.
    if (preCheckThread_.joinable() && !preCheckThread_.finished()) return;
    // The thread takes no reference of its own: holding one, it could be the
    // engine's last holder and tear the engine down on itself. The engine's
    // destructor cancels the probe and joins the thread instead.
    // A weak one tells the probe that the owner has let the engine go: from
    // then on it opens no further codec, without waiting for the destructor
    // to get round to cancelling it.
    const bool waitFirst = s_preChecked.load();
    const std::weak_ptr<VRLVideoEngine> owner = weak_from_this();
    {
        vrl::LockGuard lock(threadMutex_);
        // Clears only what ends the delay. preCheckCancelled_ stays as it is, so after
        // cancelPreCheck a new thread may start, but its probe returns at once.
        skipPreCheck_ = false;
    }
    preCheckThread_ = VRLThread("PreCheckVideoInPreview", [this, waitFirst, owner] {
        // With the H.264 answer already known, the rest of the table can wait kPreCheckDelayMs (10
        // seconds); with no probe done yet, the thread starts probing immediately.
        if (waitFirst && !s_allPreChecked) {
            vrl::UniqueLock lock(threadMutex_);
            // One fixed deadline for the whole loop, so a wake-up without a flag set does not
            // start the delay again.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPreCheckDelayMs);
            while (!closing_ && !skipPreCheck_) {
                if (threadWake_.wait_until(lock, until) == std::cv_status::timeout) break;
            }
            // Stopped meanwhile: the next preview starts another.
            if (closing_ || skipPreCheck_) return;
        }
        // The lock of the wait is released by now, so cancelPreCheck can take threadMutex_ while
        // codecs are being opened. The flag is read again because another engine may have
        // completed the table during the delay.
        if (!s_allPreChecked) runCodecProbe(true, [&owner] { return owner.expired(); });
    });
}

bool VRLVideoEngine::IsSupportHWEncode(VideoCodecCategory c) {
    // No category outside the table has an encoder, whether the probe has
    // finished or not.
    if (c < 0 || c > kVideoCodecCategoryMax) return false;
    // Until the full probe is done the answer is an optimistic yes for every category in range, so
    // the same question can turn from true to false once the table is complete.
    if (!s_allPreChecked) return true;
    return vrl::settings::video::assumeHwEncode.get() || hardwareSupport(s_codecSupports[c][1]);
}

void VRLVideoEngine::setAssumeHwEncode(bool assume) { vrl::settings::video::assumeHwEncode.set(assume); }
bool VRLVideoEngine::assumeHwEncode() { return vrl::settings::video::assumeHwEncode.get(); }

std::shared_ptr<OXVideoDecoderCapacity> VRLVideoEngine::makeDecoderCapacity() const {
    auto cap = std::make_shared<OXVideoDecoderCapacity>();
    size_t i = 0;
    for (const auto c : kProbed) {
        cap->entries[i].codec = c;
        // Read without asking whether the full probe has finished, so a report built earlier can
        // carry entries that have not been queried yet. Afterwards the H.265 entry is 0 on a
        // machine without a hardware HEVC encoder, even if it can decode HEVC.
        cap->entries[i].capability = s_codecSupports[c][0];
        ++i;
    }
    auto& info = VRLDeviceInfo::sharedInst();
    // Both conditions must hold: 3 cores at 49 percent give 1, while 2 idle cores or 8 cores at
    // exactly 50 percent give 0.
    cap->value = (info.cpu_core_number() >= kSpareCpuCores && info.machine_cpu_usage() < kSpareCpuBelow) ? 1 : 0;
    return cap;
}

bool VRLVideoEngine::hardwareHevcEncoder() const {
    // Decided once for the process, but only after the full probe: asked
    // earlier, the table is still empty and would fix "no HEVC" for good.
    const int latched = s_hevcEncoderLatch.load();
    if (latched >= 0) return latched == 1;
    const bool hw = hardwareSupport(s_codecSupports[VIDEO_CODEC_H265][1]);
    if (s_allPreChecked) {
        int expected = -1;
        // Two threads may get here together. Only the first exchange finds -1 and stores its
        // answer, and both return the stored value, so callers agree.
        s_hevcEncoderLatch.compare_exchange_strong(expected, hw ? 1 : 0);
        return s_hevcEncoderLatch.load() == 1;
    }
    // A provisional answer from a table still being filled; it is not latched, so a later call can
    // differ.
    return hw;
}

VideoCodecCategory VRLVideoEngine::decideVideoCodecForUser(long long, bool isThumb,
                                                           std::shared_ptr<OXMemberUIOfMeInfo> view) const {
    const VideoCodecCategory configured = m_codecCategory.load();
    // A fixed codec wins over anything the member's view says, and the hardware question is not
    // asked.
    if (vrl::video::isFixedCodec(configured)) return configured;
    return vrl::video::decideCodec(configured, hardwareHevcEncoder(), isThumb, view);
}

// ---- members' views and demand -----------------------------------------------------------

void VRLVideoEngine::memberUIOfMeInfoChanged(std::shared_ptr<VRLTransportSession>, long long uid,
                                             std::shared_ptr<OXMemberUIOfMeInfo> info) {
    onMemberUIOfMeInfoChanged(uid, sessionInOf(uid), std::move(info));
}

void VRLVideoEngine::onMemberUIOfMeInfoChanged(long long uid, std::shared_ptr<VRLVideoSessionIn> in,
                                               std::shared_ptr<OXMemberUIOfMeInfo> view) {
    if (!isStarted()) return;
    // Done before the fixed-codec return below, so the incoming session gets the new view
    // whichever codec is configured. The session is null for a member without one.
    if (in) in->setMemberView(view);
    const VideoCodecCategory configured = m_codecCategory.load();
    VRL_LOGI("memberUI of me from %lld changed. streamtype:%d. my video codec:%s. %lld", uid,
             view ? view->streamType : 0, Corbalith::codecName(configured), ownUid());
    if (vrl::video::isFixedCodec(configured)) return;
    if (const auto main = mainStream()) {
        const auto c = decideVideoCodecForUser(uid, false, view);
        if (main->getUsedVideoCodecCategory() == c) {
            VRL_LOGI("same codec:%s, %s", Corbalith::codecName(c), Corbalith::codecName(c));
        } else {
            // There is one main stream for the whole call, so a view change of this one member
            // switches the codec of that stream. A refusal is only logged; the next view change
            // compares again.
            const bool ok = main->startSwitchCodecTo(c);
            VRL_LOGI("switching main video codec to %s by %lld memberUI info changed. ret:%d. info:%p, info codec "
                     "cap:%s",
                     Corbalith::codecName(c), uid, ok, static_cast<void*>(view.get()),
                     view ? view->decoderCapacity.simpleDesc().c_str() : "(null)");
        }
    }
    // Decided apart from the main stream, because the policy is told which stream it is for and
    // may choose another codec for the thumbnail.
    if (const auto thumb = thumbStream()) {
        const auto c = decideVideoCodecForUser(uid, true, view);
        if (thumb->getUsedVideoCodecCategory() == c) {
            VRL_LOGI("same codec:%s, %s", Corbalith::codecName(c), Corbalith::codecName(c));
        } else {
            const bool ok = thumb->startSwitchCodecTo(c);
            VRL_LOGI("switching thumb video codec to %s by %lld memberUI info changed. ret:%d",
                     Corbalith::codecName(c), uid, ok);
        }
    }
}

void VRLVideoEngine::notifyNotSeenInUI(const long long* uids, unsigned long count) {
    if (count == 0 || uids == nullptr) return;
    const auto participants = getActiveParticipants();
    if (!participants || participants->empty()) return;
    std::map<long long, std::shared_ptr<VRLVideoSessionIn>> ins;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        // The copy keeps the sessions alive and lets their decoders be invalidated below without
        // holding m_mutex.
        ins = m_sessionIns;
    }
    for (unsigned long i = 0; i < count; ++i) {
        const auto it = ins.find(uids[i]);
        // Ids without an incoming session are passed over. The session itself stays in the
        // engine's map; only its decoder is invalidated.
        if (it != ins.end()) it->second->invalidDecoder();
    }
}

void VRLVideoEngine::notifySelfDisplayed(bool displayed) {
    if (vrl::Random::chance(1, kSelfShownLogEvery)) {
        const auto session = getTransportSession();
        VRL_LOGI("self displayed:%d, uid:%lld,needCaptureData:%d", displayed, session ? session->ownUid() : -1LL,
                 m_needCaptureData.load());
    }
    m_selfDisplayed = displayed;
    // Being hidden is only recorded here; this method turns the demand for captured images on, not
    // off.
    if (!displayed) return;
    const auto capture = getDevice();
    // The exchange lets exactly one of several concurrent callers see the change from false to
    // true and tell the capture.
    if (!m_needCaptureData.exchange(true)) {
        if (capture) capture->setActualNeedCaptureData(true);
        VRL_LOGI("set needCaptureData to true by self display == true. uid:%lld", ownUid());
    } else if (capture && vrl::Random::chance(1, kSelfShownRenewEvery)) {
        // The flag was already true, so the demand is merely repeated, on about one call in 100,
        // for a capture that does not have it yet.
        capture->setActualNeedCaptureData(true);
    }
}

// ---- CPU load ------------------------------------------------------------------------------

bool VRLVideoEngine::skipForCpuLoad() {
    const int n = ++m_captureFrameCount;
    const auto capture = getDevice();
    const int f = capture ? capture->getWanttedFrameRate() : m_videoFramerate.load();
    // The camera's wanted rate differs from the setting, as it does after applyCpuLevel has
    // lowered it, so the frame is kept and the stream rates are left alone. With a setting of 15
    // and a wanted rate of 10, nothing is dropped here; with both at 15, the policy below decides.
    if (capture && f != m_videoFramerate) return false;
    const auto skip = vrl::video::skipForCpuLevel(n, f, s_cpuHighLoadLevel.load(),
                                                  VRLDeviceInfo::sharedInst().cached_cpu_usage());
    if (const auto main = mainStream()) {
        // The rate is set only when it differs, since this runs for captured frames and would
        // otherwise repeat the same setting each time. A rate of zero or less means no change.
        if (main->getExpectedFrameRate() != skip.streamRate && skip.streamRate > 0) {
            VRL_LOGI("Setting actual camera framerate to %d, m_videoFramerate:%d", skip.streamRate, f);
            main->setFramerate(static_cast<unsigned>(skip.streamRate));
        }
    }
    if (const auto thumb = thumbStream()) {
        if (thumb->getExpectedFrameRate() != skip.streamRate && skip.streamRate > 0) {
            thumb->setFramerate(static_cast<unsigned>(skip.streamRate));
        }
    }
    return skip.drop;
}

void VRLVideoEngine::checkGpuLoad() {
    // Returning before scheduleLoadCheck is what ends the chain of checks once the engine has
    // stopped.
    if (!isStarted()) return;
    const int64_t now = vrl::KitClock::steadyMs();
    // Decoder load.
    std::map<long long, std::shared_ptr<VRLVideoSessionIn>> ins;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        ins = m_sessionIns;
    }
    int sum = 0;
    int count = 0;
    for (const auto& kv : ins) {
        const int load = kv.second->getDecodeLoad();
        // A negative load is no reading and must not pull the average down. Loads of 80, -1 and 41
        // count as two sessions and give 121 / 2 = 60; without any reading the average is -1.
        if (load < 0) continue;
        sum += load;
        ++count;
    }
    const int avg = count > 0 ? sum / count : -1;
    const bool wasHigh = m_gpuLoadHigh.load();
    const auto gpu = vrl::video::stepGpuLoad(wasHigh, avg, now, m_lastGpuHighTime.load());
    if (gpu.seenHigh) {
        // Renewed only when this check itself saw a high load. The flag may stay high for a while
        // without that, and stepGpuLoad judges the wait from this time.
        m_lastGpuHighTime = now;
        if (!wasHigh || vrl::Random::chance(1, kGpuLogEvery)) {
            VRL_LOGI("Gpu load is high. in video cnt:%d, load sum:%d. avg load:%d (of 100%%)", count, sum, avg);
        }
    } else if (gpu.cleared) {
        VRL_LOGI("Set gpu load high to false. n video cnt:%d, load sum:%d. avg load:%d. Last real high time:%lld", count,
                 sum, avg, static_cast<long long>(m_lastGpuHighTime.load()));
    }
    m_gpuLoadHigh = gpu.high;
    const auto session = getTransportSession();
    if (session) session->setGpuHigh(gpu.high);

    // CPU level.
    const float u = VRLDeviceInfo::sharedInst().machine_cpu_usage();
    const auto step = vrl::video::stepCpuLevel(s_cpuHighLoadLevel.load(), u, now, s_lastCpuLevelChange.load());
    applyCpuLevel(step, u);
    scheduleLoadCheck();
}

// Carries out a step that stepCpuLevel has decided: it stores the level, then moves the camera's
// wanted rate and the streams with it. step.measured is the level of this reading, step.level the
// one to keep. The level and its time belong to the process, while the camera and streams are this
// engine's.
void VRLVideoEngine::applyCpuLevel(const vrl::video::CpuLevelStep& step, float u) {
    using vrl::video::LevelMove;
    const int old = s_cpuHighLoadLevel.load();
    const int l = step.measured;
    const auto capture = getDevice();
    const int64_t now = vrl::KitClock::steadyMs();
    // Uses the capture without a null test, so callers check it first. The old rate w serves only
    // the log line.
    auto setWanted = [&](int w, int t, bool logResult) {
        const int actual = capture->getCaptureFrameRate();
        if (!logResult) {
            VRL_LOGI("Setting camera wantted framerate from %d to %d (%d) due to CPU presure: %d,%d", w, t, actual, l,
                     step.level);
        }
        const bool ok = capture->setWanttedFrameRate(t);
        if (logResult) {
            VRL_LOGI("Setting camera wantted framerate from %d to %d (%d) due to CPU presure, ret:%d", w, t, actual, ok);
        }
        // The streams follow only if the camera took the new rate, so that encoders do not expect
        // a rate the camera refused.
        if (ok) setStreamsFramerate(t);
    };
    switch (step.move) {
        case LevelMove::Rising: {
            // Stored whether or not there is a camera, because skipForCpuLoad reads this level for
            // the frames it judges.
            s_cpuHighLoadLevel = step.level;
            s_lastCpuLevelChange = now;
            if (step.level >= kHighLevel) {
                VRL_LOGW("CPU usage too high. Will reduce encode video framerate.");
            } else if (u > kBusyLogAbove && vrl::Random::chance(1, kBusyLogEvery)) {
                VRL_LOGI("total cpu:%f, cpulevel:%d,highload level:%d,old high load level:%d", u, l, step.level, old);
            }
            // An unchanged level leaves the camera alone, so a load that stays high does not lower
            // the rate again at every check.
            if (capture && l >= kLowestRisingLevel && step.level != old) {
                const int w = capture->getWanttedFrameRate();
                const int t = vrl::video::risingCameraRate(w, l, step.level, m_videoFramerate.load(),
                                                           capture->getCaptureFrameRate());
                setWanted(w, t, false);
            }
            break;
        }
        case LevelMove::Falling: {
            s_cpuHighLoadLevel = step.level;
            s_lastCpuLevelChange = now;
            if (old >= kHighLevel && step.level < kHighLevel) {
                VRL_LOGI("CPU usage level less than 8. Set reduce video framerate to normal.");
            } else if (u > kBusyLogAbove && vrl::Random::chance(1, kBusyLogEvery)) {
                VRL_LOGI("total cpu:%f, cpulevel:%d,highload level:%d,old high load level:%d", u, l, step.level, old);
            }
            if (capture && l <= kHighLevel && step.level != old) {
                const int w = capture->getWanttedFrameRate();
                // A wanted rate of zero or less gives nothing to raise from, so the camera is left
                // as it is.
                if (w > 0) {
                    setWanted(w, vrl::video::fallingCameraRate(w, l, step.level, capture->getCaptureFrameRate()),
                              true);
                }
            }
            break;
        }
        case LevelMove::Steady: {
            if (u > kBusyLogAbove && vrl::Random::chance(1, kBusyLogEvery)) {
                VRL_LOGI("total cpu:%f, cpulevel:%d", u, l);
                // Recovery from a very low rate while the load holds at exactly level 8: one frame
                // per second more each time the draw above succeeds, about one check in five. A
                // rate of 4 becomes 5 and then stays.
                if (capture && l == kHighLevel) {
                    const int w = capture->getWanttedFrameRate();
                    if (w <= kCreepMaxRate) {
                        const bool ok = capture->setWanttedFrameRate(w + 1);
                        VRL_LOGI("Try setting camera wantted framerate from %d to %d. ret:%d", w, w + 1, ok);
                        if (ok) setStreamsFramerate(w + 1);
                    }
                }
            }
            break;
        }
        // Neither the level nor the time of its last change is touched, so the next step still
        // measures from the same moment.
        case LevelMove::FallHeld: break;
    }
}
