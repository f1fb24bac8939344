/*
 * Runs one cycle of reporting the viewer's screen layout and requesting video streams to match it.
 * The cycle first makes sure of a recent screen size, then collects state flags and asks the app
 * where each member is drawn; the answer passes through the fill methods to afterFillUILayout(),
 * which chooses streams and sends what is due. In the background or during an interruption it
 * skips the question and goes straight to that last step. Callbacks hold a shared pointer to the
 * task, and mutex_ guards what is kept between cycles.
 */
#include "VRLSdwan/Metrix/UILayoutReportTask.h"

#include <algorithm>
#include <set>

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {
// From 501 ms on, the cycle waits for a new screen size; from 101 to 500 ms it uses the stored one
// and asks for a new one alongside.
constexpr uint64_t kSizeStaleMs = 501;
constexpr uint64_t kSizeRefreshMs = 101;
constexpr int64_t kAppSilentMs = 3001;
constexpr int64_t kReportBaseMs = 500;
constexpr int kMaxBackoffFactor = 16;
constexpr uint32_t kReportLogOneIn = 6;
constexpr uint32_t kRequestLogOneIn = 10;
constexpr int kLoggedBackoffSteps = 3;
constexpr size_t kUidBytes = 8;

// Writes the length of the ids in bytes, then the key, then 8 bytes per id. Two ids give a length
// of 16 and 19 bytes in total; an empty list is still written, as length 0 and its key. The 16-bit
// length has room for 8191 ids.
void writeList(vrl::metrix::ByteWriter& w, uint8_t key, const std::vector<long long>& ids) {
    w.u16(static_cast<uint16_t>(kUidBytes * ids.size()));
    w.u8(key);
    for (long long id : ids) w.u64(static_cast<uint64_t>(id));
}
}  // namespace

UILayoutReportTask::UILayoutReportTask(std::shared_ptr<UILayoutSessionPort> session) : session_(std::move(session)) {}

// Returns a copy taken under the lock, so the session stays alive for the caller even if close()
// runs meanwhile.
std::shared_ptr<UILayoutSessionPort> UILayoutReportTask::sessionRef() const {
    vrl::LockGuard lk(mutex_);
    return session_;
}

void UILayoutReportTask::close() {
    vrl::LockGuard lk(mutex_);
    session_.reset();
}

void UILayoutReportTask::storeSize(int width, int height) {
    if (width < 1 || height < 1) VRL_LOGE("Wrong screen size given: %d*%d", width, height);
    vrl::LockGuard lk(mutex_);
    uiWidth_ = width;
    uiHeight_ = height;
    uiSizeTime_ = vrl::KitClock::serverMs();
}

void UILayoutReportTask::getUILayoutAndReport() {
    const auto session = sessionRef();
    if (!session) {
        VRL_LOGE("tranportSession in UILayoutReportTask should not be NULL\n");
        return;
    }
    auto self = shared_from_this();
    int64_t sizeTime = 0;
    {
        vrl::LockGuard lk(mutex_);
        sizeTime = uiSizeTime_;
    }
    // The unsigned cast turns a negative age, as after the server clock steps back, into a huge
    // one, so the stored size counts as stale.
    const auto age = static_cast<uint64_t>(vrl::KitClock::serverMs() - sizeTime);
    const auto app = session->uiApplication();
    if (age >= kSizeStaleMs && app) {
        // This run ends here; the callback starts the cycle over once storeSize() has set a new
        // time, and that run finds the size recent.
        app->getUISize([self](int w, int h) {
            self->storeSize(w, h);
            self->getUILayoutAndReport();
        });
        return;
    }
    if (age >= kSizeRefreshMs && app) app->getUISize([self](int w, int h) { self->storeSize(w, h); });
    continueCycle(session);
}

void UILayoutReportTask::continueCycle(std::shared_ptr<UILayoutSessionPort> session) {
    auto self = shared_from_this();
    auto layout = VRLMetrixDataUILayout::init();
    const auto metrix = session->metrix();
    if (session->cameraOn()) layout->setFlag(VRLMetrixDataUILayout::kCameraOn);
    if (session->appForeground()) layout->setFlag(VRLMetrixDataUILayout::kForeground);
    if (session->callInterrupted()) layout->setFlag(VRLMetrixDataUILayout::kInterrupted);
    if (session->micMuted()) layout->setFlag(VRLMetrixDataUILayout::kMuted);
    if ((metrix && metrix->highCPULoad()) || session->gpuOverloaded()) layout->setFlag(VRLMetrixDataUILayout::kHighCPULoad);
    {
        vrl::LockGuard lk(mutex_);
        layout->screenWidth = static_cast<int16_t>(uiWidth_);
        layout->screenHeight = static_cast<int16_t>(uiHeight_);
    }
    layout->decoderCapacity = session->decoderCapacity();
    // The report then carries the flags and screen size without members, and both stream lists
    // stay empty.
    if (!session->appForeground() || session->callInterrupted()) {
        afterFillUILayout(layout, {});
        return;
    }
    std::vector<long long> asked;
    if (const auto map = session->activeParticipants()) {
        for (const auto& kv : *map) asked.push_back(kv.first);
    } else {
        asked.push_back(session->ownUid());
        for (long long uid : session->receiveQueueUids()) asked.push_back(uid);
    }
    const int64_t now = vrl::KitClock::wallMs();
    {
        vrl::LockGuard lk(mutex_);
        // Must run before lastAskTime_ is overwritten, since it compares the previous question
        // with the last answer. An answer at 10000 and a later question at 13001 differ by 3001
        // and are logged.
        if (lastCallbackTime_ != 0 && lastAskTime_ - lastCallbackTime_ >= kAppSilentMs)
            VRL_LOGE("Last time we ask DisplayedUserVideoInfo is %lld, and last time we get callback is %lld. App may "
                     "skip callback to SDK incorrectly.",
                     static_cast<long long>(lastAskTime_), static_cast<long long>(lastCallbackTime_));
        lastAskTime_ = now;
    }
    const auto app = session->uiApplication();
    if (!app) return;
    app->getDisplayedUserVideoInfo(asked, [self, layout, asked](std::shared_ptr<std::vector<VRLMemberUIStruct_t>> records,
                                                                std::vector<long long> kept) {
        {
            // The lock ends with this block, because the fill step takes mutex_ again through
            // sessionRef().
            vrl::LockGuard lk(self->mutex_);
            self->lastCallbackTime_ = vrl::KitClock::wallMs();
        }
        self->fillUILayout(layout, asked, std::move(records), std::move(kept));
    });
}

void UILayoutReportTask::fillUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout, std::vector<long long> asked,
                                      std::shared_ptr<std::vector<VRLMemberUIStruct_t>> records,
                                      std::vector<long long> keptUids) {
    // Only the uid and the rectangle are carried over; the other fields of the extended record
    // keep their defaults. Null records give an empty list.
    auto ex = std::make_shared<std::vector<VRLMemberUIExStruct_t>>();
    if (records) {
        for (const auto& r : *records) {
            VRLMemberUIExStruct_t e;
            e.uid = r.uid;
            e.x = static_cast<int16_t>(r.x);
            e.y = static_cast<int16_t>(r.y);
            e.width = static_cast<int16_t>(r.width);
            e.height = static_cast<int16_t>(r.height);
            ex->push_back(e);
        }
    }
    fillUILayoutEx(std::move(layout), std::move(asked), ex, std::move(keptUids));
}

void UILayoutReportTask::fillUILayoutEx(std::shared_ptr<VRLMetrixDataUILayout> layout, std::vector<long long> asked,
                                        std::shared_ptr<std::vector<VRLMemberUIExStruct_t>> records,
                                        std::vector<long long> keptUids) {
    const auto session = sessionRef();
    if (!session) return;
    layout->members = records ? *records : std::vector<VRLMemberUIExStruct_t>();
    // Starts from everyone asked about and strikes out those with a view and those in keptUids. A
    // record whose position and size are all zero does not count as a view.
    std::set<long long> notShown(asked.begin(), asked.end());
    for (const auto& r : layout->members)
        if (r.x != 0 || r.y != 0 || r.width != 0 || r.height != 0) notShown.erase(r.uid);
    for (long long k : keptUids) notShown.erase(k);
    const long long own = session->ownUid();
    // Taking the own uid out here keeps it from the not-seen notice below; its absence is told
    // through notifySelfDisplayed() instead.
    const bool selfMissing = notShown.erase(own) > 0;
    if (!notShown.empty()) {
        const std::vector<long long> ids(notShown.begin(), notShown.end());
        session->notifyNotSeenInUI(ids.data(), ids.size());
        for (long long id : ids)
            if (session->receiveQueueMode(id)) session->setReceiveQueueMode(id, kModeNone);
    }
    session->notifySelfDisplayed(!selfMissing);
    // The own uid must not stay in this list, or it could be added to the stream request with the
    // kept members.
    const auto it = std::find(keptUids.begin(), keptUids.end(), own);
    if (it != keptUids.end()) keptUids.erase(it);
    afterFillUILayout(layout, keptUids);
}

void UILayoutReportTask::afterFillUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout, std::vector<long long> keptUids) {
    const auto session = sessionRef();
    if (!session) return;
    const auto metrix = session->metrix();
    const int bandwidth = metrix ? metrix->bandwidthDown() : -1;
    std::vector<long long> mainList, thumbList;
    // Runs also when the report is unchanged, because the bandwidth can call for another stream
    // while the layout stays the same.
    const bool changed = checkVideoStreamType(layout, mainList, thumbList, keptUids, bandwidth);
    boost::asio::streambuf out;
    const shared_const_buffer data = layout->toData();
    const int64_t now = vrl::KitClock::serverMs();
    bool due = false;
    {
        vrl::LockGuard lk(mutex_);
        if (!lastReportData_.empty() && lastReportData_ == data) {
            // Unchanged layouts are repeated at growing gaps of more than 500, 1000, 2000, 4000
            // and then 8000 ms. The inner min stops the shift at 4 while reportBackoff_ goes on
            // counting, so the shift stays in range.
            const uint64_t interval =
                static_cast<uint64_t>(std::min(1 << std::min(reportBackoff_, 4), kMaxBackoffFactor)) * kReportBaseMs;
            if (static_cast<uint64_t>(now - lastReportTime_) > interval) {
                due = true;
                ++reportBackoff_;
            }
        } else {
            lastReportData_ = data;
            reportBackoff_ = 0;
            due = true;
        }
        if (due) lastReportTime_ = now;
    }
    if (due) {
        if (vrl::Random::chance(1, kReportLogOneIn))
            VRL_LOGI("(1/6) ****** report ui layout ****** %p,%p .flags:%d, isCameraOn:%d, isMute:%d\n",
                     static_cast<void*>(session.get()), static_cast<void*>(metrix.get()), layout->flags,
                     layout->isCameraOn() ? 1 : 0, layout->isMuted() ? 1 : 0);
        if (metrix) metrix->reportDataUILayout(layout);
        // A due report brings the stream request with it even if no mode changed. Between reports
        // the request goes out only for a mode change or a stream mismatch.
        appendVideo(out, mainList, thumbList, changed);
    } else if (changed || session->streamMismatch()) {
        appendVideo(out, mainList, thumbList, changed);
    }
    {
        vrl::LockGuard lk(mutex_);
        ++cycleCount_;
    }
    // appendVideo() writes at least two empty lists, so a size of 0 means no request is due in
    // this cycle.
    if (out.size() != 0) appendAudio(out, bandwidth);
    if (out.size() != 0) {
        session->sendStreamRequest(shared_const_buffer(out));
        // Cleared only after a request is handed over, so a cycle that sends nothing does not lose
        // the mismatch.
        session->clearStreamMismatch();
    }
}

bool UILayoutReportTask::checkVideoStreamType(std::shared_ptr<VRLMetrixDataUILayout> layout,
                                              std::vector<long long>& mainList, std::vector<long long>& thumbList,
                                              std::vector<long long>& keptUids, int bandwidth) {
    const auto session = sessionRef();
    if (!session) return false;
    const auto metrix = session->metrix();
    if (!metrix) return false;
    const bool highCpu = layout->isHighCPULoad();
    const auto map = session->activeParticipants();
    const int n = map ? static_cast<int>(map->size()) : 0;
    const long long own = session->ownUid();
    // One record serves the whole loop: the totals are filled once, while the rectangle and stream
    // type are overwritten for each member.
    auto info = std::make_shared<OXMemberUIOfMeInfo>();
    layout->refreshOXMemberUITotalInfo(*info, own);
    layout->refreshOXMemberUIOfMeInfo(*info, own);
    bool changed = false;
    const int cpu = highCpu && metrix->highCPULoad() ? 1 : 0;
    const int gpu = highCpu && session->gpuOverloaded() ? 1 : 0;
    for (const auto& r : layout->members) {
        if (r.uid == own) continue;
        info->x = r.x;
        info->y = r.y;
        info->width = r.width;
        info->height = r.height;
        info->streamType = r.forcedStreamType;
        // Set back to the full bandwidth for each member, so whatever the selection does to b does
        // not carry over to the next one.
        int b = bandwidth;
        const int choice = metrix->selectStreamByBandwidthAndVideoSize(*layout, own, b, info, own, n);
        const auto mode = session->receiveQueueMode(r.uid);
        // A member without a receive queue is passed over only when there is no participant map.
        // With a map it can still enter the lists, while change() does nothing for it.
        if (!mode && !map) continue;
        const auto rec = metrix->getMemberMetrixOf(r.uid);
        const int level = rec ? rec->uiBigViewLevel.load() : 1;
        // Compares with the mode read at the top of this turn and returns true only for a switch,
        // which limits the log lines below to real changes.
        auto change = [&](int to) {
            if (!mode || *mode == to) return false;
            session->setReceiveQueueMode(r.uid, to);
            changed = true;
            return true;
        };
        switch (choice) {
            case 0:
                mainList.push_back(r.uid);
                if (change(kModeMain))
                    VRL_LOGI("video request normal stream for bandwidth %d > 320 * %d or parti == 2, uid = %lld. "
                             "streamType:%d",
                             b, level, static_cast<long long>(r.uid), r.forcedStreamType);
                break;
            case 1:
                thumbList.push_back(r.uid);
                if (change(kModeThumb))
                    VRL_LOGI("video request thumb stream for bandwidth %d < 280 * %d and >= 64 or highCpuload:%d "
                             "(cpu:%d,gpu:%d), uid = %lld. streamType:%d. total bandwidth:%d",
                             b, level, highCpu ? 1 : 0, cpu, gpu, static_cast<long long>(r.uid), r.forcedStreamType,
                             bandwidth);
                break;
            case 2:
                if (change(kModeNone))
                    VRL_LOGI("video request stop stream for bandwidth %d < 280 * %d and < 40 or highCpuload:%d "
                             "(cpu:%d,gpu:%d), uid = %lld. streamType:%d",
                             b, level, highCpu ? 1 : 0, cpu, gpu, static_cast<long long>(r.uid), r.forcedStreamType);
                break;
            // Here a member on thumb stays there, one on main is switched off rather than moved
            // down to thumb, and one that is off stays off.
            case 4:
                if (mode && *mode == kModeThumb) thumbList.push_back(r.uid);
                if (mode && *mode == kModeMain && change(kModeNone))
                    VRL_LOGI("video request stop stream for bandwidth %d < 280 * %d and >40 && < 64, uid = %lld. "
                             "streamType:%d",
                             b, level, static_cast<long long>(r.uid), r.forcedStreamType);
                break;
            default:
                break;
        }
    }
    // Members in keptUids are requested again in the mode they already have; one that is off
    // enters no list.
    for (long long k : keptUids) {
        const auto mode = session->receiveQueueMode(k);
        if (!mode) continue;
        if (*mode == kModeMain) mainList.push_back(k);
        if (*mode == kModeThumb) thumbList.push_back(k);
    }
    return changed;
}

void UILayoutReportTask::appendVideo(boost::asio::basic_streambuf<>& out, std::vector<long long>& mainList,
                                     std::vector<long long>& thumbList, bool changed) {
    vrl::metrix::ByteWriter w;
    writeList(w, kKeyMain, mainList);
    writeList(w, kKeyThumb, thumbList);
    w.appendTo(out);
    int backoff = 0;
    {
        vrl::LockGuard lk(mutex_);
        backoff = reportBackoff_;
    }
    // Changed requests and the early repeats are logged each time, later repeats about one time in
    // ten.
    if (changed || backoff <= kLoggedBackoffSteps || vrl::Random::chance(1, kRequestLogOneIn)) {
        std::string text = "请求视频流:main<";
        for (long long id : mainList) text += std::to_string(id) + " ";
        text += "> thumb<";
        for (long long id : thumbList) text += std::to_string(id) + " ";
        text += "> ";
        VRL_LOGI("%s, times:%d", text.c_str(), backoff);
    }
}

void UILayoutReportTask::appendAudio(boost::asio::basic_streambuf<>& out, int) {
    // The audio entry stays empty: no peer asks for repeated audio.
    if (out.size() == 0) return;
    vrl::metrix::ByteWriter w;
    w.u16(0);
    w.u8(kKeyAudio);
    w.appendTo(out);
}
