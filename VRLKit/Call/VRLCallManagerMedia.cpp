// The call's media, device and data operations: settings pass through to
// the engines and the media session on the caller's thread, application
// commands and data go out over the data channel, and the recording request
// goes to the service. After destory() the engines are gone: each
// operation then changes nothing and answers the neutral value.
#include <set>
#include <unordered_set>
#include <utility>

#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/CallQuality/CorP2PInfo.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLKit/Data/VRLDataFrameContext.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Bounds of the ratio that setP2pEnabledRatio accepts; values outside are moved to the nearer
// bound, not refused.
constexpr int kMinP2pRatio = 0;
constexpr int kMaxP2pRatio = 100;

// The result is a string literal, so the log macros can take the pointer without any lifetime
// concern.
const char* yesNo(bool b) { return b ? "YES" : "NO"; }

// Runs `work` on the engine, or warns and answers `neutral` without one.
template <typename Engine, typename R, typename Work>
R through(const std::shared_ptr<Engine>& engine, const char* what, R neutral, Work work) {
    // The pointer is tested and used through the same reference, so the work runs on the very
    // engine that was tested. A getter called twice, once to test and once to use, could give null
    // the second time.
    if (!engine) {
        VRL_LOGW("%s: the engine is gone", what);
        return neutral;
    }
    return work(*engine);
}

// Variant for operations without a result, picked by the argument count: three arguments here,
// four above. The name passed in serves the warning alone, so keep it equal to the calling
// method's name.
template <typename Engine, typename Work>
void through(const std::shared_ptr<Engine>& engine, const char* what, Work work) {
    if (!engine) {
        VRL_LOGW("%s: the engine is gone", what);
        return;
    }
    work(*engine);
}

}  // namespace

// ---- application commands and data ----------------------------------------------------

void VRLCallManager::sendAppFrame(int32_t type, const std::vector<char>& bytes, const long long* uid) {
    const auto data = getDataEngine();
    // Without a data engine the frame is dropped without a warning, and the caller gets no sign of
    // it because the senders return nothing.
    if (!data) return;
    auto context = std::make_shared<VRLDataFrameContext>(type, 0);
    shared_const_buffer buffer(bytes);
    if (uid) {
        data->sendData(buffer, context, *uid);
    } else {
        data->sendData(buffer, context);
    }
}

// The null pointer selects sending without a named recipient; the overloads further down pass the
// address of their uid parameter, which stays valid for the length of the synchronous sendAppFrame
// call.
void VRLCallManager::sendAppCommand(const std::vector<char>& bytes) {
    sendAppFrame(VRLDataFrameContext::kTypeAppCommand, bytes, nullptr);
}
void VRLCallManager::sendAppData(const std::vector<char>& bytes) {
    sendAppFrame(VRLDataFrameContext::kTypeAppData, bytes, nullptr);
}
void VRLCallManager::sendAppCommand(const std::vector<char>& bytes, long long uid) {
    sendAppFrame(VRLDataFrameContext::kTypeAppCommand, bytes, &uid);
}
void VRLCallManager::sendAppData(const std::vector<char>& bytes, long long uid) {
    sendAppFrame(VRLDataFrameContext::kTypeAppData, bytes, &uid);
}

// The engine is fetched once and held for the call. With no engine the whiteboard is not kept for
// later, so it has to be registered again once an engine exists.
void VRLCallManager::registerWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) {
    if (const auto data = getDataEngine()) data->registerWhiteboard(std::move(whiteboard), id);
}

// Takes the same pair of whiteboard and id as the registration; without an engine there is nothing
// to remove it from and the call ends quietly.
void VRLCallManager::unRegisterWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) {
    if (const auto data = getDataEngine()) data->unRegisterWhiteboard(std::move(whiteboard), id);
}

// ---- the recording request ----------------------------------------------------------------

void VRLCallManager::requestRecord(VRLRecordType type) {
    // Points at string literals, which live as long as the program, so the lambda may carry the
    // bare pointer into a task that runs after this method has returned.
    const char* output = "";
    switch (type) {
        case VRLRecordTypeAudio:
            output = "audio";
            break;
        case VRLRecordTypeVideoSeparate:
            output = "video_sep";
            break;
        case VRLRecordTypeVideoScreen:
            output = "video_screen";
            break;
    }
    // The shared pointer keeps the manager alive until a queued request has run; capturing this
    // alone would leave the task with a dangling pointer if the manager were released first.
    auto self = shared_from_this();
    auto send = [self, output](long long uid, long long sid) {
        VRL_LOGI("me:%lld action request_record, sessionId: %lld", uid, sid);
        const auto signal = VRLCallSignal::init();
        signal->type = VRLCallSignalExtensionOp;
        // The service's address, the same -1 that the intake demands as the sender of kit
        // commands.
        signal->to = -1;
        signal->sessionId = sid;
        signal->option.reset();
        // For audio this gives {"extname":"callrecorder","extargs":{"outputtype":"audio"}}. The
        // double braces around outputtype matter: with a single pair the JSON library would build
        // an array of two strings in place of an object.
        signal->info = std::make_shared<nlohmann::json>(
            nlohmann::json{{"extname", "callrecorder"}, {"extargs", {{"outputtype", output}}}});
        // Looked up when the request is sent, not when it was asked for, so a queued request that
        // finds the facade or signal manager gone, or the manager not initialised, is dropped
        // without a message.
        const auto s = self->facade();
        const auto signals = s ? s->signalManager : nullptr;
        if (signals && signals->is_inited()) signals->sendSignal(*signal->packetOfCallSignal());
    };
    // The request must name the session: while a firing on another thread
    // holds the record, it is read on the queue after that firing instead
    // (waiting here could deadlock a caller inside a delegate callback).
    const auto machine = std::atomic_load(&stateMachine);
    std::pair<long long, long long> ids{0, 0};
    // A true result from tryRunLocked means the lambda has run and the ids are filled in. A false
    // one means the lock was not free and nothing was read, so the code moves on to the queue.
    if (!machine || machine->tryRunLocked([&] { ids = {callInfo->uid, callInfo->sessionId}; })) {
        send(ids.first, ids.second);
        return;
    }
    // The ids are read afresh inside the task, so the request names the session that the record
    // holds when the task runs. Waiting for the lock in withRecord is acceptable there, since the
    // calling thread has already gone on.
    post([self, send] {
        std::pair<long long, long long> later{0, 0};
        self->withRecord([&] { later = {self->callInfo->uid, self->callInfo->sessionId}; });
        send(later.first, later.second);
    });
}

// ---- call-data uploads --------------------------------------------------------------------

void VRLCallManager::reportCallDataToServer(bool isStart) {
    const auto s = facade();
    if (!callQuality || !s || !s->httpApi || !s->loginManager) return;
    callQuality->reportCallDataToServer(s->httpApi, s->loginManager->activeAccount(), isStart);
}

// Same preconditions as the report above, but there is no start flag to pass on.
void VRLCallManager::reportHistoryCallDataToServer() {
    const auto s = facade();
    if (!callQuality || !s || !s->httpApi || !s->loginManager) return;
    callQuality->reportHistoryCallDataToServer(s->httpApi, s->loginManager->activeAccount());
}

// A skipped report is not queued here, so the caller has to ask again once the facade and login
// manager are present.
void VRLCallManager::reportFrameDataToServer() {
    const auto s = facade();
    if (!callQuality || !s || !s->httpApi || !s->loginManager) return;
    callQuality->reportFrameDataToServer(s->httpApi, s->loginManager->activeAccount());
}

// The answer rests on the sequence numbers that onCustomSignal hands to the tracker, so numbers
// from senders outside the call's peers play no part in it.
std::vector<int32_t> VRLCallManager::getLostCustomSeqIds() const {
    return customSignalTracker->peekLostCustomSeqIds();
}

// ---- the media session's settings ---------------------------------------------------------

unsigned int VRLCallManager::getBandwidthUpperLimit() {
    const auto s = session();
    if (!s) {
        VRL_LOGI("transportSession is null");
        return 0;
    }
    return s->bandwidthUpperLimit();
}

// The limit is not stored in the manager: set without a session, it is lost and must be set again
// when one exists.
void VRLCallManager::setBandwidthUpperLimit(unsigned int limit) {
    const auto s = session();
    if (!s) {
        VRL_LOGI("transportSession is null");
        return;
    }
    s->setBandwidthUpperLimit(limit);
}

// May be null when there is no session, so callers must test the result before using it.
std::shared_ptr<VRLNetworkInfo> VRLCallManager::networkInfo(long long uid) const {
    const auto s = session();
    return s ? s->networkInfo(uid) : nullptr;
}

// Clamps first and then gives the same value to both receivers, so the ratio in use and the one in
// the quality record agree: -5 becomes 0, 40 stays 40 and 150 becomes 100.
void VRLCallManager::setP2pEnabledRatio(int ratio) {
    const int clamped = ratio < kMinP2pRatio ? kMinP2pRatio : (ratio > kMaxP2pRatio ? kMaxP2pRatio : ratio);
    // The two receivers are independent: a missing facade does not keep the quality record from
    // being updated, nor the other way round.
    if (const auto s = facade()) s->p2pEnabledRatio.store(clamped);
    if (callQuality) {
        if (const auto record = callQuality->p2pInfo()) record->setRate(clamped);
    }
}

// Reads the clamped value back from the facade. 0 is also a valid ratio, so this answer alone does
// not tell whether a facade exists.
int VRLCallManager::p2pEnabledRatio() const {
    const auto s = facade();
    return s ? s->p2pEnabledRatio.load() : 0;
}

// ---- video engine --------------------------------------------------------------------------

VRLVideoCameraPosition VRLCallManager::getCameraPosition() {
    return through(getVideoPort(), "getCameraPosition", VRLVideoCameraPosition{0},
                   [](VRLCallVideoPort& v) { return v.getCameraPosition(); });
}
// Pattern of the setters below: the lambda captures its arguments by reference, which is sound
// because through() runs it before returning. It must not be stored or posted to another thread in
// this form.
void VRLCallManager::setCameraPosition(VRLVideoCameraPosition position) {
    through(getVideoPort(), "setCameraPosition", [&](VRLCallVideoPort& v) { v.setCameraPosition(position); });
}
// The neutral value is written 0u so that R becomes unsigned int; a plain 0 would make it int and
// send the bitrate through a signed conversion.
unsigned int VRLCallManager::getVideoAverageBitrate() {
    return through(getVideoPort(), "getVideoAverageBitrate", 0u,
                   [](VRLCallVideoPort& v) { return v.getVideoAverageBitrate(); });
}
void VRLCallManager::setVideoAverageBitrate(unsigned int bitrate) {
    through(getVideoPort(), "setVideoAverageBitrate", [&](VRLCallVideoPort& v) { v.setVideoAverageBitrate(bitrate); });
}
int VRLCallManager::getVideoFramerate() {
    return through(getVideoPort(), "getVideoFramerate", 0, [](VRLCallVideoPort& v) { return v.getVideoFramerate(); });
}
void VRLCallManager::setVideoFramerate(int fps) {
    through(getVideoPort(), "setVideoFramerate", [&](VRLCallVideoPort& v) { v.setVideoFramerate(fps); });
}
VRLCallVideoPreset VRLCallManager::getVideoPreset() {
    return through(getVideoPort(), "getVideoPreset", VRLCallVideoPreset{0},
                   [](VRLCallVideoPort& v) { return v.getVideoPreset(); });
}
void VRLCallManager::setVideoPreset(VRLCallVideoPreset preset) {
    through(getVideoPort(), "setVideoPreset", [&](VRLCallVideoPort& v) { v.setVideoPreset(preset); });
}
// Without an engine the size is a default-constructed OXVideoSize, so the caller cannot tell it
// from an engine that reports the same size.
OXVideoSize VRLCallManager::getMaxVideoSize() {
    return through(getVideoPort(), "getMaxVideoSize", OXVideoSize(),
                   [](VRLCallVideoPort& v) { return v.getMaxVideoSize(); });
}
void VRLCallManager::SetMaxVideoSize(const OXVideoSize& size) {
    through(getVideoPort(), "SetMaxVideoSize", [&](VRLCallVideoPort& v) { v.SetMaxVideoSize(size); });
}
// The empty braces value-initialise the neutral answer, and the same form serves the two codec
// mode getters below.
VideoCodecCategory VRLCallManager::getVideoCodecCategory() {
    return through(getVideoPort(), "getVideoCodecCategory", VideoCodecCategory{},
                   [](VRLCallVideoPort& v) { return v.getVideoCodecCategory(); });
}
void VRLCallManager::setVideoCodecCategory(VideoCodecCategory category) {
    through(getVideoPort(), "setVideoCodecCategory", [&](VRLCallVideoPort& v) { v.setVideoCodecCategory(category); });
}
// Encoding and decoding modes are separate settings of the engine; setting one through this class
// does not touch the other.
VideoCodecMode VRLCallManager::getVideoEnCodecMode() {
    return through(getVideoPort(), "getVideoEnCodecMode", VideoCodecMode{},
                   [](VRLCallVideoPort& v) { return v.getVideoEnCodecMode(); });
}
void VRLCallManager::setVideoEnCodecMode(VideoCodecMode mode) {
    through(getVideoPort(), "setVideoEnCodecMode", [&](VRLCallVideoPort& v) { v.setVideoEnCodecMode(mode); });
}
VideoCodecMode VRLCallManager::getVideoDeCodecMode() {
    return through(getVideoPort(), "getVideoDeCodecMode", VideoCodecMode{},
                   [](VRLCallVideoPort& v) { return v.getVideoDeCodecMode(); });
}
void VRLCallManager::setVideoDeCodecMode(VideoCodecMode mode) {
    through(getVideoPort(), "setVideoDeCodecMode", [&](VRLCallVideoPort& v) { v.setVideoDeCodecMode(mode); });
}
unsigned int VRLCallManager::getVideoMaxAvergeBitrate() {
    return through(getVideoPort(), "getVideoMaxAvergeBitrate", 0u,
                   [](VRLCallVideoPort& v) { return v.getVideoMaxAvergeBitrate(); });
}
// The value goes to the engine as given, with no range check at this level, and the same holds for
// the other numeric video settings here.
void VRLCallManager::setVideoMaxAvergeBitrate(unsigned int bitrate) {
    through(getVideoPort(), "setVideoMaxAvergeBitrate",
            [&](VRLCallVideoPort& v) { v.setVideoMaxAvergeBitrate(bitrate); });
}

// Logs the request before the engine is looked up, so the line shows what was asked for, not what
// was achieved.
void VRLCallManager::setCameraOn(bool on) {
    VRL_LOGI("set_camera_on::%s", yesNo(on));
    through(getVideoPort(), "setCameraOn", [&](VRLCallVideoPort& v) {
        // Switching on starts the preview first and sets the camera state only if that worked, so
        // a failed start leaves the earlier state in place. Switching off skips StartPreview,
        // because the left side of the condition is already false.
        if (on && !v.StartPreview()) {
            VRL_LOGW("set_camera_on::StartPreview::fail. %p", static_cast<const void*>(this));
            // Leaves the lambda alone; the caller of setCameraOn is not told of the failure, so it
            // should ask isCameraOn() for the outcome.
            return;
        }
        v.setCameraOn(on);
    });
}

bool VRLCallManager::isCameraOn() {
    return through(getVideoPort(), "isCameraOn", false, [](VRLCallVideoPort& v) { return v.isCameraOn(); });
}
void VRLCallManager::setVideoPreferredMode(VRLCallVideoPreferredMode mode) {
    through(getVideoPort(), "setVideoPreferredMode", [&](VRLCallVideoPort& v) { v.setVideoPreferredMode(mode); });
}
void VRLCallManager::SetVirtualBackgroundAlgorithm(VirtualBackgroundAlgorithm algorithm) {
    through(getVideoPort(), "SetVirtualBackgroundAlgorithm",
            [&](VRLCallVideoPort& v) { v.SetVirtualBackgroundAlgorithm(algorithm); });
}
VirtualBackgroundAlgorithm VRLCallManager::GetVirtualBackgroundAlgorithm() {
    return through(getVideoPort(), "GetVirtualBackgroundAlgorithm", VirtualBackgroundAlgorithm{0},
                   [](VRLCallVideoPort& v) { return v.GetVirtualBackgroundAlgorithm(); });
}
// The path is handed on by reference and not checked for existence here.
void VRLCallManager::SetVirtualBackgroundBackground(const std::string& path) {
    through(getVideoPort(), "SetVirtualBackgroundBackground",
            [&](VRLCallVideoPort& v) { v.SetVirtualBackgroundBackground(path); });
}
// Returns a string by value, so the result stays valid after the engine has gone.
std::string VRLCallManager::GetVirtualBackgroundBackground() {
    return through(getVideoPort(), "GetVirtualBackgroundBackground", std::string(),
                   [](VRLCallVideoPort& v) { return v.GetVirtualBackgroundBackground(); });
}
VRLVideoOrientation VRLCallManager::getCameraOrientation() const {
    return through(getVideoPort(), "getCameraOrientation", VRLVideoOrientation{0},
                   [](VRLCallVideoPort& v) { return v.getCameraOrientation(); });
}
void VRLCallManager::forceSetCameraOrientation(VRLVideoOrientation orientation) {
    through(getVideoPort(), "forceSetCameraOrientation",
            [&](VRLCallVideoPort& v) { v.forceSetCameraOrientation(orientation); });
}

// ---- audio engine --------------------------------------------------------------------------

int VRLCallManager::getAudioQuality() {
    return through(getAudioPort(), "getAudioQuality", 0, [](VRLCallAudioPort& a) { return a.getAudioQuality(); });
}
void VRLCallManager::setAudioQuality(int quality) {
    through(getAudioPort(), "setAudioQuality", [&](VRLCallAudioPort& a) { a.setAudioQuality(quality); });
}
int VRLCallManager::getAudioSampleRate() {
    return through(getAudioPort(), "getAudioSampleRate", 0,
                   [](VRLCallAudioPort& a) { return a.getAudioSampleRate(); });
}
void VRLCallManager::setAudioSampleRate(int rate) {
    through(getAudioPort(), "setAudioSampleRate", [&](VRLCallAudioPort& a) { a.setAudioSampleRate(rate); });
}
bool VRLCallManager::isSpeakerOn() {
    return through(getAudioPort(), "isSpeakerOn", false, [](VRLCallAudioPort& a) { return a.isSpeakerOn(); });
}
void VRLCallManager::setSpeaker(bool on) {
    through(getAudioPort(), "setSpeaker", [&](VRLCallAudioPort& a) { a.setSpeaker(on); });
}
// The log line is written even when the engine turns out to be gone; in that case the warning from
// through() follows it and the mute is not applied.
void VRLCallManager::setMute(bool muted) {
    VRL_LOGI("set_mic_mute::%s", yesNo(muted));
    through(getAudioPort(), "setMute", [&](VRLCallAudioPort& a) { a.setMute(muted); });
}
void VRLCallManager::setSpeakerMute(bool muted) {
    VRL_LOGI("set_speaker_mute::%s", yesNo(muted));
    through(getAudioPort(), "setSpeakerMute", [&](VRLCallAudioPort& a) { a.setSpeakerMute(muted); });
}
bool VRLCallManager::isMuted() {
    return through(getAudioPort(), "isMuted", false, [](VRLCallAudioPort& a) { return a.getisMuted(); });
}
// The result is kept in a local so that the logged and the returned value are the same reading. NO
// may also stand for a missing engine, in which case the warning comes just before it.
bool VRLCallManager::isSpeakerMuted() {
    const bool muted =
        through(getAudioPort(), "isSpeakerMuted", false, [](VRLCallAudioPort& a) { return a.getisSpeakerMuted(); });
    VRL_LOGI("is_speaker_muted::%s", yesNo(muted));
    return muted;
}
void VRLCallManager::setDenoiseLevel(int level) {
    through(getAudioPort(), "setDenoiseLevel", [&](VRLCallAudioPort& a) { a.setDenoiseLevel(level); });
}
int VRLCallManager::getDenoiseLevel() {
    return through(getAudioPort(), "getDenoiseLevel", 0, [](VRLCallAudioPort& a) { return a.getDenoiseLevel(); });
}
// The engine knows this setting as getMaxMixNum and setMaxMixNum, so search for those names when
// following it further.
int VRLCallManager::getMaxAudioMixingNumber() {
    return through(getAudioPort(), "getMaxAudioMixingNumber", 0,
                   [](VRLCallAudioPort& a) { return a.getMaxMixNum(); });
}
void VRLCallManager::setMaxAudioMixingNumber(int count) {
    through(getAudioPort(), "setMaxAudioMixingNumber", [&](VRLCallAudioPort& a) { a.setMaxMixNum(count); });
}
// A null stream means that none was added, so the caller must test the result before feeding audio
// into it. The typed empty pointer is needed because a bare nullptr would make R the null pointer
// type.
std::shared_ptr<OXExternalAudioStream> VRLCallManager::addExternalAudioStream(int sampleRate, int channels) {
    return through(getAudioPort(), "addExternalAudioStream", std::shared_ptr<OXExternalAudioStream>(),
                   [&](VRLCallAudioPort& a) { return a.addExternalAudioStream(sampleRate, channels); });
}
// Works by index, not by the stream object that addExternalAudioStream returned.
void VRLCallManager::removeExternalAudioStream(int index) {
    through(getAudioPort(), "removeExternalAudioStream",
            [&](VRLCallAudioPort& a) { a.removeExternalAudioStream(index); });
}
void VRLCallManager::setAudioPreferredMode(VRLCallAudioPreferredMode mode) {
    through(getAudioPort(), "setAudioPreferredMode", [&](VRLCallAudioPort& a) { a.setAudioPreferredMode(mode); });
}
OXDefAudioFilterConfig VRLCallManager::getDefaultAudioFilterConfig() const {
    return through(getAudioPort(), "getDefaultAudioFilterConfig", OXDefAudioFilterConfig(),
                   [](VRLCallAudioPort& a) { return a.getDefaultAudioFilterConfig(); });
}
void VRLCallManager::setDefaultAudioFilterConfig(const OXDefAudioFilterConfig& config) {
    through(getAudioPort(), "setDefaultAudioFilterConfig",
            [&](VRLCallAudioPort& a) { a.setDefaultAudioFilterConfig(config); });
}

// Keeps two cases apart: a null array passes a null list to the engine and ignores count, while a
// non-null array with count 0 passes an empty set. Without an engine the call ends quietly, as it
// does not go through the warning helper.
void VRLCallManager::setAudioAcceptList(const long long* uids, unsigned long count) {
    const auto audio = getAudioPort();
    if (!audio) return;
    if (!uids) {
        audio->setAudioAcceptList(nullptr);
        return;
    }
    // The ids are copied into a set of their own, so the caller may free the array as soon as this
    // returns. Repeats collapse: {7, 7, 9} with count 3 becomes {7, 9}. The array must hold at
    // least count readable elements. The set is const because it is shared with the engine.
    audio->setAudioAcceptList(std::make_shared<const std::unordered_set<long long>>(uids, uids + count));
}
