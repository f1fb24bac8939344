/*
 * Runs a live push from its sources to the push thread. Images from a capture, the call's camera
 * or view snapshots enter the video path, whose encoded frames come back through onEncoded; sound
 * reaches the same push thread through the audio path or the call's audio. The flag pushing_ opens
 * and closes these ways, while the room client holds the picture size and video type that the
 * steps share. Source, size and bitrate are chosen before StartPushStream, which reads them;
 * stopping runs on a thread of its own and timed work on the manager's strand.
 */
#include "OXKit/LiveBroadcast/LiveMuexer.h"

#include <algorithm>

#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/ViewUtils.h"
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLUnits.h"

namespace {
constexpr int kSizeStep = 4;
constexpr int kI420 = 0;
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
constexpr int kLowEndHeight = 720;
constexpr int kSoftwareHeight = 480;
constexpr int kFirstPreset = 4;
constexpr int kMsPerSecond = 1000;
// The first view snapshot comes at once after the start.
constexpr int64_t kFirstViewFrameMs = 1;
// The frame context mark of a view snapshot.
constexpr unsigned short kViewFrameFlag = 2;

// Bitrates are in bits per second, the unit ConnectLiveRoom also converts to. A step is found by
// preset minus kFirstPreset, so the order of the table matters: preset 6 is entry 2, height 1080.
struct PresetStep {
    int height;
    int bitrate;
};
// Presets 4 to 7; any other preset is the default step.
constexpr PresetStep kPresetSteps[] = {{480, 600000}, {720, 1500000}, {1080, 2000000}, {2160, 4000000}};
constexpr PresetStep kDefaultStep = {720, 1500000};

// Rounds up to a multiple of 4: 853 becomes 856, 720 stays 720.
int roundUp4(int v) { return (v + kSizeStep - 1) / kSizeStep * kSizeStep; }
}  // namespace

// The system-audio source holds its delegate; this one does not keep the
// manager alive.
class LiveMuexer::SystemAudioIn final : public ScreenAudioCapturDelegate {
public:
    explicit SystemAudioIn(std::weak_ptr<LiveMuexer> owner) : owner_(std::move(owner)) {}
    void onCapturedCallback(const char* pcm, int bytes, int64_t ms) override {
        if (auto owner = owner_.lock()) owner->onCapturedCallback(pcm, bytes, ms);
    }

private:
    std::weak_ptr<LiveMuexer> owner_;
};

// The capture's delegate. A capture lifts its delegate to a strong reference
// for each delivery; were that the manager, the application's release during
// a delivery would leave the last reference on the capture's own thread, and
// the manager's destructor would run there, where it can neither stop that
// capture nor wait for its stop thread (which waits for that capture). The
// gate holds the manager by pointer and is closed first in the destructor:
// closing waits out the delivery in flight, and a closed gate passes nothing.
class LiveMuexer::CaptureIn final : public VRLVideoCaptureDelegate {
public:
    explicit CaptureIn(LiveMuexer& owner) : owner_(&owner) {}
    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext> context) override {
        vrl::LockGuard lock(mutex_);
        if (owner_) owner_->onNewVideoCaptureData(std::move(image), std::move(context));
    }
    void close() {
        vrl::LockGuard lock(mutex_);
        owner_ = nullptr;
    }

private:
    vrl::Mutex mutex_;
    LiveMuexer* owner_ VRL_GUARDED_BY(mutex_);
};

std::shared_ptr<Muxer> CreateMuxer() { return LiveMuexer::create(LivePushPorts{}); }

// Builds the manager in two steps, because its parts need a weak reference to it and none exists
// while the constructor runs. An object made without this has no room client or push thread, and
// the other methods use both without checking.
std::shared_ptr<LiveMuexer> LiveMuexer::create(LivePushPorts ports) {
    std::shared_ptr<LiveMuexer> self(new LiveMuexer(std::move(ports)));
    self->room_ = std::make_shared<LiveRoomClient>(self->ports_.room, *self);
    std::weak_ptr<LiveMuexer> weak = self;
    // The manager owns the room client, so a strong reference in this function would form a cycle
    // and the destructor would never run. The same holds for the video path's function below.
    self->room_->setStopPush([weak] {
        if (auto s = weak.lock()) s->StopPushStream();
    });
    self->push_ = std::make_unique<LivePushThread>(*self, *self->room_);
    self->video_ = std::make_shared<LiveVideoPath>([weak](shared_const_buffer frame, int64_t pts, bool key) {
        if (auto s = weak.lock()) s->onEncoded(std::move(frame), pts, key);
    });
    // Both sound paths get the bare pointer, so the push thread object must stay alive as long as
    // either can still deliver a chunk.
    LivePushThread* push = self->push_.get();
    self->audio_ = std::make_unique<LiveAudioPath>([push](LivePcmChunk chunk) { push->pushPcm(std::move(chunk)); });
    self->call_ = std::make_shared<LiveCallAudio>(self->ports_.audio,
                                                  [push](LivePcmChunk chunk) { push->pushPcm(std::move(chunk)); });
    self->systemAudioIn_ = std::make_shared<SystemAudioIn>(weak);
    self->captureIn_ = std::make_shared<CaptureIn>(*self);
    // The kit's own file: never opened over one that is already there.
    if (!self->ports_.localFile.empty()) self->SetLocalFile(self->ports_.localFile);
    return self;
}

LiveMuexer::LiveMuexer(LivePushPorts ports) : ports_(std::move(ports)), strand_(VRLDispatch::sharedInst().createQueue()) {
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

LiveMuexer::~LiveMuexer() {
    // Nothing reaches this manager from its capture from here on; the
    // capture itself is stopped by the pending stop or just below.
    if (captureIn_) captureIn_->close();
    // The stop thread works on this object through a bare pointer and has to end before the
    // members go. If it took the push down, pushing_ is false by now and the block below is
    // skipped.
    if (stopThread_.joinable()) stopThread_.join();
    if (pushing_.load()) {
        VRL_LOGI("Push stream is in progress ,need stop...");
        StopStream();
    }
    // Needed after StopStream too, which takes down the sources and the encoder but leaves the
    // push thread running.
    push_->stop();
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

// Fetches the receiver anew for each result and holds it for that one call. Without a receiver the
// result is dropped.
void LiveMuexer::callback(const std::function<void(LiveCallback&)>& fn) {
    if (auto cb = room_->callback()) fn(*cb);
}

void LiveMuexer::RegCallback(std::shared_ptr<LiveCallback> callback) { room_->RegCallback(std::move(callback)); }

void LiveMuexer::ConnectLiveRoom(std::string roomId, VRLCallVideoPreset preset, int kbps) {
    VRL_LOGI("ConnectLiveRoom called,videoRreset %d,videobitrate %d,ReqPushURL begin", preset, kbps);
    room_->setRoomId(roomId);
    SetVideoPreset(preset);
    // Must follow SetVideoPreset, which may write a bitrate of its own; this way a given value
    // wins. With 0 the stored bitrate stays.
    if (kbps != 0) videoBitrate_.store(kbps * vrl::kBitsPerKbit);
    // A local file needs no push address, so success is told at once and no request goes out.
    if (!ports_.localFile.empty()) {
        callback([](LiveCallback& cb) { cb.OnConnectResult(0); });
        return;
    }
    room_->ReqPushURL();
}

void LiveMuexer::DisconnectLiveRoom(std::string roomId, std::function<void(std::vector<std::string>, int)> done) {
    // The room client answers once, a kit without registration included.
    if (ports_.room && ports_.room->kitRegistered()) StopPushStream();
    // The stop above is not waited for, so this request can go out while the push is still being
    // taken down. An empty `done` is allowed.
    room_->endLiveRoom(roomId, [done = std::move(done)](std::vector<std::string> results, int status) {
        if (status == 200) {
            VRL_LOGE("live close .. ");
        } else {
            VRL_LOGE("stop live failed .. ");
        }
        if (done) done(std::move(results), status);
    });
}

// Derives the stream size from the selected source, falling back to the stored size when the
// source's own is unknown. Either a table step or a fixed lower height then limits it, and the
// result goes to the room client, where the next StartPushStream picks it up.
void LiveMuexer::SetVideoPreset(int preset) {
    preset_.store(preset);
    int width = room_->width.load();
    int height = room_->height.load();
    const int type = room_->videoType.load();
    int w = 0;
    int h = 0;
    if (type == kScreenType && screenId_.load() != -1 && ports_.screenSize && ports_.screenSize(screenId_.load(), w, h)) {
        if (w > 0) width = w;
        if (h > 0) height = h;
    } else if (type == kWindowType && windowId_.load() != -1 && ports_.windowSize &&
               ports_.windowSize(windowId_.load(), w, h)) {
        if (w > 0) width = w;
        if (h > 0) height = h;
    } else if (type == kCameraType || type == kPictureType || type == kViewType) {
        width = kDefaultWidth;
        height = kDefaultHeight;
    }
    // A probe that is not set counts as "no": without the hardware probe, presets other than the
    // first take the reduced size in the last branch.
    const bool hardware = ports_.hardwareH264 && ports_.hardwareH264();
    const bool lowEnd = ports_.lowEndDevice && ports_.lowEndDevice();
    // Protects the divisions by height below. Size and bitrate keep their old values on this way
    // out, while the preset is already stored.
    if (height <= 0 || width <= 0) return;
    if (preset == kFirstPreset || (hardware && !lowEnd)) {
        const int index = preset - kFirstPreset;
        const bool known = index >= 0 && index < static_cast<int>(sizeof(kPresetSteps) / sizeof(kPresetSteps[0]));
        const PresetStep step = known ? kPresetSteps[index] : kDefaultStep;
        videoBitrate_.store(step.bitrate);
        const int scaledWidth = width * step.height / height;
        // Compares areas so that a preset can shrink the picture but not enlarge it. A 1920x1080
        // screen with preset 5 gives 1920 * 720 / 1080 = 1280, so 1280x720 is used. With preset 7
        // the result would be 3840x2160, so 1920x1080 stays, with that preset's bitrate of
        // 4000000.
        if (static_cast<int64_t>(scaledWidth) * step.height > static_cast<int64_t>(width) * height) {
            VRL_LOGI("Use divided dpi result : user %d %d,dvidpi %d %d dpi %f.", width, height, width, height, 1.0);
        } else {
            VRL_LOGI("Use User set result : user %d %d,dvidpi %d %d.", width, height, scaledWidth, step.height);
            width = scaledWidth;
            height = step.height;
        }
    } else {
        // Keeps the aspect ratio and leaves the bitrate alone. On a device that is not low end,
        // 1920x1080 becomes 853x480, and the rounding below makes it 856x480.
        const int target = lowEnd ? kLowEndHeight : kSoftwareHeight;
        width = width * target / height;
        height = target;
        VRL_LOGW("this: %p, src size: (%dx%d),  low end device: %d, support hw encode: %d", static_cast<void*>(this),
                 width, height, lowEnd ? 1 : 0, hardware ? 1 : 0);
    }
    room_->width.store(roundUp4(width));
    room_->height.store(roundUp4(height));
    VRL_LOGI("width : %d,height : %d", room_->width.load(), room_->height.load());
}

bool LiveMuexer::SelectWindow(long windowId) { return selectSource(kWindowType, windowId, true); }

bool LiveMuexer::SelectScreen(long screenId) { return selectSource(kScreenType, screenId, false); }

// Shared by windows and screens; a camera push refuses both. The video type is already changed
// when a later step fails, while the id is stored only after the capture has accepted it, so
// SetVideoPreset asks for the size of an accepted source.
bool LiveMuexer::selectSource(int type, long id, bool window) {
    if (room_->videoType.load() == kCameraType) return false;
    room_->videoType.store(type);
    if (!capture_ && ports_.makeCapture) {
        capture_ = ports_.makeCapture();
        VRL_LOGI("Get VideoCapure : %p", static_cast<void*>(capture_.get()));
    }
    if (!capture_) return false;
    const bool ok = window ? capture_->SelectWindow(id) : capture_->SelectScreen(id);
    if (window) {
        VRL_LOGI("window_id %d,ret %d\n", static_cast<int>(id), ok ? 1 : 0);
    } else {
        VRL_LOGI("screen_id %d,ret %d\n", static_cast<int>(id), ok ? 1 : 0);
    }
    if (!ok) return false;
    (window ? windowId_ : screenId_).store(id);
    // Outside a push the selection is enough, as PushStream starts the capture later. With the
    // capture already attached, SelectWindow or SelectScreen has reached the running capture
    // directly.
    if (!pushing_.load() || captureAttached_.load()) return true;
    // Selected during a push whose capture is idle: it starts now.
    startCapture();
    return true;
}

// Needs a capture in capture_. On failure it takes back what it did, delegate and attached flag
// included, so StopStream will not stop this capture a second time and a later selection may try
// again.
bool LiveMuexer::startCapture() {
    // The delegate is set before the session starts, so the first images already have a receiver.
    capture_->setDelegate(captureIn_);
    captureAttached_.store(true);
    capture_->setCaptureFrameRate(frameRate_.load());
    VRL_LOGI("PushVideo Size ----Width:%d,Height:%d\n", room_->width.load(), room_->height.load());
    capture_->setCaptureVideoSize(OXVideoSize{room_->width.load(), room_->height.load()});
    const bool created = capture_->CaptureSessionCreate();
    const bool started = created && capture_->CaptureSessionStart();
    if (!started) {
        VRL_LOGE(created ? "CaptureSessionStart failed.." : "CaptureSessionCreate failed..");
        // A session that was created but did not start is still stopped before it is destroyed;
        // one that was never created is only destroyed.
        if (created) capture_->CaptureSessionStop();
        capture_->CaptureSessionDestroy();
        capture_->setDelegate(nullptr);
        captureAttached_.store(false);
    }
    return started;
}

// Stores the pointer without looking at it; viewFrame reads it again for each snapshot. A view
// chosen during a running view push therefore shows from the next snapshot on.
bool LiveMuexer::SelectView(void* view) {
    VRL_LOGI("start....");
    view_.store(view);
    room_->videoType.store(kViewType);
    return true;
}

int LiveMuexer::SetDesignatedWindowTitle(std::string) {
    VRL_LOGI("Please use selectwindow...");
    return 0;
}

int LiveMuexer::SetDesignatedHwnd(long) {
    VRL_LOGI("Please use selectwindow...");
    return 0;
}

namespace {
// Appends to both lists without clearing them, so entries belong together by index only if the
// caller passes lists of equal length. An empty source list returns false and leaves them
// untouched.
bool appendSources(const std::vector<Source>& sources, std::vector<long>& ids, std::vector<std::string>& names) {
    if (sources.empty()) return false;
    for (const Source& s : sources) {
        ids.push_back(s.id);
        names.push_back(s.title);
    }
    return true;
}
}  // namespace

bool LiveMuexer::GetWindows(std::vector<long>& ids, std::vector<std::string>& titles) {
    std::vector<Source> windows;
    return GetWindowList(&windows, true, true) && appendSources(windows, ids, titles);
}

bool LiveMuexer::GetScreens(std::vector<long>& ids, std::vector<std::string>& names) {
    std::vector<Source> screens;
    return GetScreenList(&screens) && appendSources(screens, ids, names);
}

void LiveMuexer::SwitchPushVideoType(PushVideoType type) {
    // PushStream makes a capture only when there is none, so one made for another type has to go
    // first. During a push it is kept, because StopStream still needs it to end the session.
    if (!pushing_.load() && type != room_->videoType.load()) capture_.reset();
    room_->videoType.store(type);
}

void LiveMuexer::SwitchPushAudioType(PushAudioType type) {
    if (!ports_.room || !ports_.room->kitRegistered()) {
        VRL_LOGE("no kit register");
        return;
    }
    if (type == audioType_.load()) return;
    // Stored before the outputs change hands, because initPluginAudioOutput reads it to choose its
    // source and onCapturedCallback to choose where the sound goes.
    audioType_.store(type);
    if (type == kCallAudio) {
        audio_->releaseThirdAudioOutput();
        releasePluginAudioOutput();
        initKitNativeAudioOutput();
    } else if (type == kThirdAudio) {
        releasePluginAudioOutput();
        releasekitNativeAudioOutput();
        // The other two init methods check pushing_ themselves; for this one the check is made
        // here. Outside a push the output is opened later, by PushStream.
        if (pushing_.load()) audio_->initThirdAudioOutput();
    } else {
        audio_->releaseThirdAudioOutput();
        // Also clears the way for the next call: initPluginAudioOutput returns early while call_
        // is running, as it is after the call's own sound was pushed.
        releasekitNativeAudioOutput();
        initPluginAudioOutput();
    }
}

// PushStream calls this after setting pushing_; before that, the call and plugin branches would
// return without opening anything.
void LiveMuexer::initAudioOfType(int type) {
    if (type == kThirdAudio) {
        audio_->initThirdAudioOutput();
    } else if (type == kCallAudio) {
        initKitNativeAudioOutput();
    } else {
        initPluginAudioOutput();
    }
}

void LiveMuexer::releaseAudioOfType(int type) {
    if (type == kThirdAudio) {
        audio_->releaseThirdAudioOutput();
    } else if (type == kCallAudio) {
        releasekitNativeAudioOutput();
    } else {
        releasePluginAudioOutput();
    }
}

void LiveMuexer::initPluginAudioOutput() {
    VRL_LOGI("Call...");
    if (!pushing_.load() || call_->running()) return;
    VRL_LOGI("Start...");
    const int type = audioType_.load();
    // The source is made once and reused by later pushes, as releasePluginAudioOutput stops it
    // without dropping it.
    if (!systemAudio_ && ports_.makeSystemAudio) systemAudio_ = ports_.makeSystemAudio();
    if (!systemAudio_) {
        VRL_LOGE("create audio capture fail!");
    } else {
        if (type == kDefaultMic) {
            systemAudio_->setCaptureDefault(true);
        } else if (type == kSystemOutput || type == kSystemWithCall) {
            systemAudio_->setCaptureDefault(false);
        } else {
            systemAudio_->setCaptureDefaultAll();
        }
        // Mono at the path's rate, the same format StartPushStream announces for the stream.
        systemAudio_->setOutputFormat(LiveAudioPath::kRate, 1);
        systemAudio_->setDelegate(systemAudioIn_);
        systemAudio_->start();
    }
    // Reached even when no system source could be made: the call's sound is then started alone.
    if (type == kSystemWithCall && !call_->start(true)) return;
    VRL_LOGI("Finsh...");
}

void LiveMuexer::initKitNativeAudioOutput() {
    if (!ports_.audio) {
        VRL_LOGE("no kit register");
        return;
    }
    if (!pushing_.load()) return;
    call_->start(false);
}

// The system source goes first because its sound may feed call_, which is stopped after it.
// Clearing the delegate matters since the source holds it.
void LiveMuexer::releasePluginAudioOutput() {
    VRL_LOGI("Call...");
    if (systemAudio_) {
        systemAudio_->stop();
        systemAudio_->setDelegate(nullptr);
    }
    call_->stop();
}

void LiveMuexer::releasekitNativeAudioOutput() { call_->stop(); }

void LiveMuexer::onMicAudioData(const shared_const_buffer& pcm, int64_t ts) { call_->onMicAudioData(pcm, ts); }

void LiveMuexer::onCapturedCallback(const char* pcm, int bytes, int64_t ms) {
    if (!pushing_.load()) return;
    // Decided anew for each buffer, so a switch of type takes effect with the next one. In the
    // combined mode call_ gets the sound without its time stamp; otherwise the audio path gets it
    // with the stamp.
    if (audioType_.load() == kSystemWithCall) {
        call_->onSystemAudio(pcm, bytes);
        return;
    }
    audio_->onCapturedCallback(pcm, bytes, ms);
}

void LiveMuexer::SetThirdAudioType(ThirdAuidoType type) { audio_->SetThirdAudioType(type); }

bool LiveMuexer::WriteThirdAudioStream(const char* pcm, int bytes) {
    if (audioType_.load() != kThirdAudio) {
        VRL_LOGE("Audio Type error....");
        return false;
    }
    return audio_->WriteThirdAudioStream(pcm, bytes);
}

bool LiveMuexer::SelectPicture(std::string path) {
    // The picture is handed over with the size stored at this moment, so the size should be set
    // first. If it is refused, the earlier video type stays in force.
    if (!video_->SelectPicture(path, room_->width.load(), room_->height.load())) return false;
    room_->videoType.store(kPictureType);
    return true;
}

void LiveMuexer::setLiveTimeout(int connect_s, int rw_s) {
    // Each bound goes through its declared range (the microseconds must fit
    // an int); a refused one keeps its value.
    int64_t connect = connect_s;
    int64_t rw = rw_s;
    const bool connectTaken = vrl::settings::live::connectTimeoutSeconds.admit(connect);
    const bool rwTaken = vrl::settings::live::ioTimeoutSeconds.admit(rw);
    // Both bounds are set in one call, so a refused one is replaced by its present value. One bad
    // argument does not hold back the other.
    SetTimeouts(connectTaken ? static_cast<int>(connect * kMicrosPerSecond) : ConnectTimeoutUs(),
                rwTaken ? static_cast<int>(rw * kMicrosPerSecond) : RwTimeoutUs());
}

// Rounds each side up to a multiple of 4, so 1918x1078 becomes 1920x1080. Call it after
// ConnectLiveRoom, whose SetVideoPreset writes the same two fields.
void LiveMuexer::setWHBeforePush(int width, int height) {
    room_->width.store((width + kSizeStep - 1) / kSizeStep * kSizeStep);
    room_->height.store((height + kSizeStep - 1) / kSizeStep * kSizeStep);
}

void LiveMuexer::StartPushStream(bool) {
    if (stopping_.load()) {
        VRL_LOGI(" Stopping the last recording .....");
        callback([](LiveCallback& cb) { cb.OnStartResult(kStartPending); });
        return;
    }
    if (stopThread_.joinable()) {
        // Marks the wait for the previous stop: a second start arriving meanwhile is answered with
        // kStartPending instead of joining the same thread.
        stopping_.store(true);
        stopThread_.join();
        stopping_.store(false);
    }
    const int w = room_->width.load();
    const int h = room_->height.load();
    SetAudioFormat(AudioFormat(1, LiveAudioPath::kRate));
    SetVideoFormat(VideoFormat(kI420, w, h, frameRate_.load()));
    SetAudioCodecId(kAacCodecId);
    SetVideoCodecId(kH264CodecId);
    SetAudioBitrate(audioBitrate_.load());
    SetvideoBitrate(videoBitrate_.load());
    if (pushing_.load()) {
        VRL_LOGW("Push alread.....");
        callback([](LiveCallback& cb) { cb.OnStartResult(kStartPending); });
        return;
    }
    // The application hears "started" only for a push that was set up.
    if (!PushStream()) {
        callback([](LiveCallback& cb) { cb.OnStartResult(kSourceFailed); });
        return;
    }
    callback([](LiveCallback& cb) { cb.OnStartResult(0); });
    // Starts the chain of ticks; each tick arms the next until it finds pushing_ false.
    armTick();
    VRL_LOGI("StartPushStream Finished\n");
}

bool LiveMuexer::PushStream() {
    if (!ports_.room || !ports_.room->kitRegistered()) {
        VRL_LOGE("no kit register");
        return false;
    }
    // Set before any source is opened, because the audio init methods and the image and frame
    // handlers do nothing while it is false. The failure path below clears it again.
    pushing_.store(true);
    LiveVideoPath::Settings settings;
    settings.width = room_->width.load();
    settings.height = room_->height.load();
    settings.frameRate = frameRate_.load();
    settings.bitrate = videoBitrate_.load();
    settings.videoType = room_->videoType.load();
    settings.shortGop = room_->gopFlag.load();
    // Done before the capture starts, so the first captured image can already be encoded.
    if (!video_->initEncoder(settings)) VRL_LOGE("error m_video_encoder nullptr\n");
    const int videoType = room_->videoType.load();
    // No capture is opened for a picture, as the video path received it in SelectPicture.
    if (videoType == kPictureType) {
        VRL_LOGI("push pic....");
    } else {
        if (videoType == kViewType) {
            // The view is read over a connection of its own to the X server,
            // so its snapshots need no particular thread: the manager's
            // strand takes them.
            scheduleViewFrame(viewRun_.fetch_add(1) + 1, kFirstViewFrameMs);
        } else if (!capture_ && videoType == kCameraType) {
            capture_ = cameraCapture();
        } else if (!capture_ && ports_.makeCapture) {
            capture_ = ports_.makeCapture();
        }
        const bool capturing = videoType != kViewType;
        // A null capture does not fail the start: the call's camera may supply the images, or a
        // window or screen selected during the push may start a capture then. In a view push, a
        // capture left from an earlier selection stays idle.
        if (!capture_ || !capturing) {
            VRL_LOGW("No VideoCapture need!");
        } else if (!startCapture()) {
            // Told as the connection's result, as the application expects
            // it; the caller then reports the start as failed, not as 0.
            callback([](LiveCallback& cb) { cb.OnConnectResult(kSourceFailed); });
            // The encoder and the flag are all there is to undo: startCapture has cleaned up after
            // itself and no audio is open yet.
            video_->releaseEncoder();
            pushing_.store(false);
            return false;
        }
    }
    initAudioOfType(audioType_.load());
    VRL_LOGI("video type :%d, audio type : %d", room_->videoType.load(), audioType_.load());
    return true;
}

// Returns null both when there is no camera port and when the call's camera supplies the images.
// In that second case they come straight to onNewVideoCaptureData on the call's threads, without
// passing the capture's gate.
std::shared_ptr<RecorderCapturePort> LiveMuexer::cameraCapture() {
    if (!ports_.camera) {
        VRL_LOGW("no camera without a call manager");
        return nullptr;
    }
    if (ports_.camera->cameraOn()) {
        // A second capture of the camera the call runs would compete with
        // the call for the device: the call's own images are pushed.
        ports_.camera->watchCallCamera(weak_from_this());
        // Lets StopStream withdraw the watch only if one was set, which also means that the camera
        // port exists there.
        watchingCallCamera_.store(true);
        return nullptr;
    }
    auto capture = ports_.camera->makeCapture();
    VRL_LOGI("Get camera capture : %p", static_cast<void*>(capture.get()));
    return capture;
}

// Takes down sound, image sources and encoder, in that order, and does nothing without a push. The
// push thread is left to the caller: stopThread and the destructor each stop it afterwards.
void LiveMuexer::StopStream() {
    if (!pushing_.load()) return;
    releaseAudioOfType(audioType_.load());
    if (watchingCallCamera_.exchange(false)) ports_.camera->watchCallCamera({});
    if (capture_ && captureAttached_.load()) {
        capture_->CaptureSessionStop();
        capture_->CaptureSessionDestroy();
        capture_->setDelegate(nullptr);
        captureAttached_.store(false);
    }
    VRL_LOGI("encoder release start");
    // Cleared before the encoder is released, so images and encoded frames arriving from here on
    // are turned away by their handlers, and the next tick ends its chain.
    pushing_.store(false);
    // A picture or view lasts for one push and must be selected again for the next. Camera, window
    // and screen types are kept.
    if (room_->videoType.load() == kPictureType || room_->videoType.load() == kViewType) {
        room_->videoType.store(kScreenType);
    }
    video_->releaseEncoder();
    VRL_LOGI("encoder release stop");
}

// Hands the work to a thread of its own and returns; the outcome comes later through OnStopResult.
// Without a push the thread still runs, to report kNoPush.
void LiveMuexer::StopPushStream() {
    VRL_LOGI("StopPushStream call");
    if (stopThread_.joinable()) {
        if (!stopThread_.finished()) {
            // The earlier stop is still taking the push down (or this call
            // comes from its own result): no push is left for this one, and
            // joining here could wait on ourselves.
            callback([](LiveCallback& cb) { cb.OnStopResult(kNoPush); });
            return;
        }
        // The thread has finished its work, so this does not hold up the caller; it is collected
        // before a new one takes its place.
        stopThread_.join();
    }
    stopThread_ = VRLThread("liveStopWorkThread", [this] { stopThread(); });
    VRL_LOGI("StopPushStream called");
}

// Sources end first, so the push thread is stopped when nothing new is being fed to it. The result
// comes last: once the application hears 0, the push is down.
void LiveMuexer::stopThread() {
    if (pushing_.load()) {
        StopStream();
        push_->stop();
        audio_->reset();
        callback([](LiveCallback& cb) { cb.OnStopResult(0); });
    } else {
        callback([](LiveCallback& cb) { cb.OnStopResult(kNoPush); });
    }
    VRL_LOGI("stopThread_  called");
}

// Schedules a single snapshot; viewFrame arms the next one itself. The weak reference keeps a
// waiting snapshot from prolonging the manager's life.
void LiveMuexer::scheduleViewFrame(uint64_t run, int64_t delayMs) {
    std::weak_ptr<LiveMuexer> weak = shared_from_this();
    VRLDispatch::sharedInst().scheduleOnQueue(
        strand_,
        [weak, run] {
            if (auto s = weak.lock()) s->viewFrame(run);
        },
        static_cast<unsigned long long>(delayMs));
}

void LiveMuexer::viewFrame(uint64_t run) {
    // The run number ends leftovers of an earlier push. If run 3 stops and run 4 starts before a
    // snapshot of run 3 comes due, it finds viewRun_ at 4 and returns, so two chains never draw
    // side by side.
    if (run != viewRun_.load() || !pushing_.load() || room_->videoType.load() != kViewType) return;
    const int64_t start = vrl::KitClock::steadyMs();
    void* view = view_.load();
    OXVideoSize size{room_->width.load(), room_->height.load()};
    std::shared_ptr<OXVideoImageBuffer> image;
    if (!GrabView(view, size, image)) {
        // The view is gone or hidden: the last image is repeated until the
        // next start.
        VRL_LOGE("cannot capture viwe %p image...", view);
        return;
    }
    auto context = std::make_shared<VRLVideoFrameContext>();
    context->setFlag(kViewFrameFlag);
    context->timestamp = static_cast<int64_t>(image->getTs());
    video_->setLagLevel(LagLevel());
    video_->FrameReady(std::move(image), std::move(context));
    // Takes the time already spent off the interval. At 15 frames a second it is 66 ms: a snapshot
    // that took 20 ms is followed after 46 ms, one that took 80 ms after the minimum of 1 ms. A
    // rate of 0 counts as 1.
    const int64_t interval = kMsPerSecond / std::max(1, frameRate_.load());
    scheduleViewFrame(run, std::max<int64_t>(kFirstViewFrameMs, interval - (vrl::KitClock::steadyMs() - start)));
}

void LiveMuexer::onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                       std::shared_ptr<VRLVideoFrameContext> context) {
    const int type = room_->videoType.load();
    // Picture and view pushes refuse captured images, so a capture still running from before a
    // change of type cannot mix its images in.
    if (!pushing_.load() || type == kPictureType || type == kViewType) return;
    video_->setLagLevel(LagLevel());
    video_->FrameReady(std::move(image), std::move(context));
}

// Receives each frame from the video path's encoder. The parameter sets are read before the frame
// is moved on, and from key frames only until the stream counts as started.
void LiveMuexer::onEncoded(shared_const_buffer frame, int64_t pts, bool key) {
    if (!pushing_.load()) return;
    if (key && !IsStarted()) SetSPSPPS(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    // The push thread starts with the first encoded frame, not in StartPushStream; a push that
    // never yields an image does not start it from here.
    if (!push_->running()) push_->start(!ports_.localFile.empty());
    // Frames before the first parameter sets could not be decoded.
    if (HasSPSPPS()) push_->pushFrame({std::move(frame), pts, key});
}

void LiveMuexer::armTick() {
    std::weak_ptr<LiveMuexer> weak = shared_from_this();
    VRLDispatch::sharedInst().scheduleOnQueue(
        strand_,
        [weak] {
            if (auto s = weak.lock()) s->tick();
        },
        kTickMs);
}

void LiveMuexer::tick() {
    // The chain ends here, since no further tick is armed. The alarm is cleared so that the next
    // push does not begin by reporting a recovery.
    if (!pushing_.load()) {
        sendDelayAlarm_.store(false);
        // The stop discarded the queue: the call no longer waits on the push.
        if (ports_.liveDelay) ports_.liveDelay(0);
        return;
    }
    // The next tick is armed before this one reports, so whoever hears this
    // tick's figures knows the next is already on its way.
    armTick();
    video_->setLagLevel(LagLevel());
    video_->interpolate();
    const int queued = static_cast<int>(QueuedPackets());
    // Two thresholds keep the report from flickering. At or above the upper one each tick reports;
    // between them nothing is said; at or below the lower one a single report ends the alarm. The
    // figure is a whole number of units: with 50 packets to a unit, 120 queued packets give 2.
    if (queued >= kSendDelayAlarm) {
        sendDelayAlarm_.store(true);
        callback([queued](LiveCallback& cb) { cb.OnSendDelay(queued / kPacketsPerDelayUnit); });
    } else if (sendDelayAlarm_.load() && queued <= kSendDelayRecover) {
        sendDelayAlarm_.store(false);
        callback([queued](LiveCallback& cb) { cb.OnSendDelay(queued / kPacketsPerDelayUnit); });
    }
    // Unlike the application, this port gets the figure on each tick of a running push, alarm or
    // not.
    if (ports_.liveDelay) ports_.liveDelay(queued / kPacketsPerDelayUnit);
}

// From here on the calls go straight to the room client and leave the manager's own state alone.
// Answers come through the completion given, not through LiveCallback.
void LiveMuexer::createLiveRoom(LiveRoomDone completion, const std::string& title, const std::string& details,
                                const int64_t& startTime, const int64_t& endTime, const int& enablePlayback,
                                bool enableChat, bool allowWatcherChat, bool allowAnonymousChat, bool messageNeedCheck,
                                int resolutionType, std::vector<std::string> allowWatchAccounts, std::string password,
                                bool foreign, bool replayTranscode, std::vector<std::string> assistants,
                                const std::string& enterpriseId) {
    room_->createLiveRoom(std::move(completion), title, details, startTime, endTime, enablePlayback, enableChat,
                          allowWatcherChat, allowAnonymousChat, messageNeedCheck, resolutionType,
                          std::move(allowWatchAccounts), std::move(password), foreign, replayTranscode,
                          std::move(assistants), enterpriseId);
}

void LiveMuexer::getLiveRoomPushUrl(const std::string& roomId, LiveRoomDone completion) {
    room_->getLiveRoomPushUrl(roomId, std::move(completion));
}

void LiveMuexer::getLiveRoomPullUrl(const std::string& roomId, LiveRoomDone completion, std::string password) {
    room_->getLiveRoomPullUrl(roomId, std::move(completion), std::move(password));
}

// Passes on the request alone; DisconnectLiveRoom is the call that asks for the push to stop
// first.
void LiveMuexer::endLiveRoom(const std::string& roomId, LiveRoomDone completion) {
    room_->endLiveRoom(roomId, std::move(completion));
}

void LiveMuexer::getNotEndLiveRoomList(LiveRoomDone completion) { room_->getNotEndLiveRoomList(std::move(completion)); }
