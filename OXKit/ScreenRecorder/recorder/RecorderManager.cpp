/*
 * Runs one recording at a time, from opening the capture to closing the file. A start picks size,
 * rate and bitrate, builds the writer, then starts capture and audio. Captured images go straight
 * to the writer; sound goes through the mixer's rings to the mixing thread, which sums it and
 * stamps it by counting chunks. Start, stop and source changes hold mutex_, while the media
 * callbacks do not and reach the writer and mixer through atomic pointers. The delegate is called
 * with mutex_ released.
 */
#include "OXKit/ScreenRecorder/recorder/RecorderManager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "OXKit/ScreenRecorder/recorder/RecorderManagerUtility.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

constexpr int kSampleFormatS16 = 1;
constexpr int kChannels = 1;
constexpr int kAudioFrameSamples = 480;
constexpr int kAudioBitRate = 128000;
constexpr int kPixelFormatI420 = 0;
constexpr int kPreset480 = 4;
constexpr int kPreset1080 = 6;
constexpr int kPreset2160 = 7;
constexpr int kHeight480 = 480;
constexpr int kHeight720 = 720;
constexpr int kHeight1080 = 1080;
constexpr int kHeight2160 = 2160;
constexpr OXVideoSize kLowEndSize{1280, 720};
constexpr OXVideoSize kSoftwareSize{720, 480};
constexpr int kBytesPerSample = 2;
constexpr int kMsPerSecond = 1000;
constexpr int kBitsPerKilobit = 1024;
// The system-audio source delivers 16-bit mono.
constexpr int kSystemAudioChannels = 1;

struct BitrateStep {
    int64_t maxPixels;
    int64_t bitrate;
};
// Searched from the top, so the steps must stay in rising order. Bounds are inclusive: 1280x720 is
// 921600 pixels and gets 1048576, while 1284x720 already falls in the next step.
constexpr BitrateStep kMinimumBitrates[] = {
    {307200, 655360}, {921600, 1048576}, {2073600, 2097152}, {8294400, 3145728}};
constexpr int64_t kAboveTableBitrate = 2097152;

// Next multiple of 4, or the value itself if it is one: 1366 gives 1368, 720 stays 720.
int roundUp4(int v) { return (v + 3) & ~3; }

// The file's audio starts at the first microphone buffer's own capture time:
// the flow hands buffers over from a queue, and the moment one arrives can
// lag its capture by several buffers, which would put all the sound that
// much behind the picture. A stamp far from the wall clock is not one.
constexpr int64_t kMaxStampOffsetMs = 1000;
int64_t audioBaseFor(long long timestamp_ms) {
    const int64_t now = vrl::KitClock::wallMs();
    // A stamp 300 ms away from the clock, early or late, is used as it is; zero, a negative stamp
    // or one 1500 ms away gives the present time.
    if (timestamp_ms > 0 && std::llabs(now - timestamp_ms) <= kMaxStampOffsetMs) return timestamp_ms;
    VRL_LOGW("microphone stamp %lld is not a wall-clock time: the audio starts at %lld", timestamp_ms,
             static_cast<long long>(now));
    return now;
}

}  // namespace

void RecorderAudioIn::onReceiveAudioSample(shared_const_buffer pcm, long long timestampMs) {
    // With no owner set the buffer is dropped, so a late callback does not reach a recorder that
    // is going away.
    if (RecorderManager* owner = owner_.load()) owner->onMicAudioData(pcm, timestampMs);
}

void RecorderAudioOut::onReceiveAudioSample(shared_const_buffer pcm, long long timestampMs) {
    if (RecorderManager* owner = owner_.load()) owner->onSpkAudioData(pcm, timestampMs);
}

std::shared_ptr<RecorderManagerProtocol> RecorderManagerProtocol::init(RecorderPorts ports) {
    // The recorder has to be owned by a shared_ptr, because start hands out shared_from_this to
    // the capture, the mixer and the writer's listener.
    return std::make_shared<RecorderManager>(std::move(ports));
}

RecorderManager::RecorderManager(RecorderPorts ports)
    : ports_(std::move(ports)),
      audio_in_(std::make_shared<RecorderAudioIn>(this)),
      audio_out_(std::make_shared<RecorderAudioOut>(this)) {}

RecorderManager::~RecorderManager() {
    audio_in_->detach();
    audio_out_->detach();
    // The failure thread holds the recorder while it runs: here it has ended,
    // or this is its own last act.
    VRLThread failure;
    {
        vrl::LockGuard lk(failure_mutex_);
        failure = std::move(failure_thread_);
    }
    if (failure.joinable()) failure.join();
}

void RecorderManager::setPath(const std::string& path) {
    vrl::LockGuard lk(mutex_);
    path_ = path;
}

void RecorderManager::usePortsFromNextStart(RecorderPorts ports) {
    vrl::LockGuard lk(mutex_);
    // Kept aside until the next start. A running recording must remove its observers from the same
    // audio port it added them to, so ports_ cannot change under it. A second call before that
    // start replaces the first.
    next_ports_ = std::move(ports);
}

bool RecorderManager::SelectWindow(int64_t window) {
    vrl::LockGuard lk(mutex_);
    // The capture is made by start, so before the first start there is nothing to select on and
    // the answer is false.
    return capture_ ? capture_->SelectWindow(window) : false;
}

bool RecorderManager::SelectScreen(int64_t screen) {
    vrl::LockGuard lk(mutex_);
    return capture_ ? capture_->SelectScreen(screen) : false;
}

void RecorderManager::option(float scale, int64_t bitrate, int frame_rate, int preset, VideoCodecCategory codec) {
    VRL_LOGI("scale: %f, bitrate: %lld, frame rate: %d, preset: %d, codec id: %d", static_cast<double>(scale),
             static_cast<long long>(bitrate), frame_rate, preset, codec);
    vrl::LockGuard lk(mutex_);
    // Read when a recording starts; a running writer keeps the values it was built with. Start may
    // itself change frame_rate_ to suit the capture, and the changed rate stays for later starts
    // until this is called again.
    scale_ = scale;
    bitrate_ = bitrate;
    frame_rate_ = frame_rate;
    preset_ = preset;
    codec_ = codec;
}

void RecorderManager::addDelegate(std::shared_ptr<RecorderManagerDelegate> delegate) {
    vrl::LockGuard lk(delegate_mutex_);
    delegate_ = std::move(delegate);
}

int64_t RecorderManager::minimumBitrate(const OXVideoSize& size) {
    const int64_t pixels = static_cast<int64_t>(size.width) * size.height;
    for (const BitrateStep& step : kMinimumBitrates)
        if (pixels <= step.maxPixels) return step.bitrate;
    return kAboveTableBitrate;
}

bool RecorderManager::GetVideoSize(bool desktop, const OXVideoSize& source, OXVideoSize& output) {
    // A port function that is not set counts as "no", so without hardwareH264 the software branch
    // below is taken.
    const bool hw = ports_.hardwareH264 && ports_.hardwareH264();
    const bool low_end = ports_.lowEndDevice && ports_.lowEndDevice();
    int target = kHeight720;
    if (low_end || !hw) {
        if (preset_ != kPreset480) {
            VRL_LOGW("this: %p, src size: (%dx%d), desktop: %d, low end device: %d, support hw encode: %d",
                     static_cast<void*>(this), source.width, source.height, desktop ? 1 : 0, low_end ? 1 : 0,
                     hw ? 1 : 0);
            // On these devices a preset other than kPreset480 gets a fixed size, whatever the
            // shape of the source.
            output = low_end ? kLowEndSize : kSoftwareSize;
            return true;
        }
        target = kHeight480;
    } else if (preset_ == kPreset480) {
        target = kHeight480;
    } else if (preset_ == kPreset1080) {
        target = kHeight1080;
    } else if (preset_ == kPreset2160) {
        target = kHeight2160;
    }
    // Guards the division by the height below; an empty source is handed back unrounded.
    if (source.height < 1 || source.width < 1) {
        output = source;
        return true;
    }
    // The preset gives the height and the source's shape gives the width: 1920x1080 at 720 becomes
    // 1280x720.
    const int w = static_cast<int>(static_cast<int64_t>(source.width) * target / source.height);
    // A source with fewer pixels than the target is not enlarged: 1366x768 at 1080 would be
    // 1920x1080, so it keeps its own size and rounding makes it 1368x768.
    if (static_cast<int64_t>(source.width) * source.height < static_cast<int64_t>(w) * target) {
        output = source;
        VRL_LOGI("Use divided dpi result : user %d %d,dvidpi %d %d dpi %f.", w, target, source.width, source.height, 1.0);
    } else {
        output = OXVideoSize{w, target};
        VRL_LOGI("Use User set result : user %d %d,dvidpi %d %d.", w, target, source.width, source.height);
    }
    output.width = roundUp4(output.width);
    output.height = roundUp4(output.height);
    VRL_LOGI("width : %d,height : %d", output.width, output.height);
    return true;
}

std::shared_ptr<RecorderManagerDelegate> RecorderManager::delegate() {
    // Hands back a counted copy, so the delegate stays alive through a callback made after the
    // lock is gone, even if addDelegate replaces it meanwhile.
    vrl::LockGuard dl(delegate_mutex_);
    return delegate_;
}

void RecorderManager::start(const std::string& path, const std::string& window_title) {
    VRL_LOGI("this: %p, path: %s, title: %s", static_cast<void*>(this), path.c_str(),
             VRLLogText::escape(window_title).c_str());
    // Stays kNoOutcome when a recording is already running; the delegate then hears nothing.
    int outcome = kNoOutcome;
    {
        vrl::LockGuard lk(mutex_);
        outcome = startLocked(path, window_title);
        // Set under the same lock as the start itself. A writer that fails at once has its ending
        // held in endFailedRecording until the start has been reported, so the delegate does not
        // hear the end before the beginning.
        if (outcome == RecorderManagerDelegate::kStateStarted) reporting_start_ = true;
    }
    // Outside the lock: the delegate may call the recorder back.
    if (std::shared_ptr<RecorderManagerDelegate> d = delegate()) {
        if (outcome == RecorderManagerDelegate::kStateStarted) {
            d->onRecordStateChanged(RecorderManagerDelegate::kStateStarted);
        } else if (outcome == RecorderManagerDelegate::kStateFailed) {
            d->onRecordFinished(RecorderManagerDelegate::kStateFailed, path);
        }
    }
    if (outcome == RecorderManagerDelegate::kStateStarted) {
        {
            vrl::LockGuard lk(mutex_);
            reporting_start_ = false;
        }
        start_reported_.notify_all();
    }
}

// The caller holds mutex_. The return value says what to tell the delegate once the lock is
// released.
int RecorderManager::startLocked(const std::string& path, const std::string& window_title) {
    if (started_) {
        VRL_LOGE("has started");
        return kNoOutcome;
    }
    if (next_ports_) {
        ports_ = std::move(*next_ports_);
        next_ports_.reset();
    }
    path_ = path;
    capture_ = ports_.makeCapture ? ports_.makeCapture() : nullptr;
    if (!capture_ || !ports_.audio) {
        VRL_LOGE("CaptureSessionCreate failed - this: %p", static_cast<void*>(this));
        return RecorderManagerDelegate::kStateFailed;
    }
    capture_->setOutputHWSurface(false);
    capture_->setWindowTitle(window_title);
    // If the capture refuses the rate, its own rate is taken over, so that the writer is not set
    // up for one the capture does not use.
    if (!capture_->setCaptureFrameRate(frame_rate_)) frame_rate_ = capture_->getCaptureFrameRate();
    if (!capture_->CaptureSessionCreate()) {
        VRL_LOGE("CaptureSessionCreate failed - this: %p", static_cast<void*>(this));
        return RecorderManagerDelegate::kStateFailed;
    }
    // Frames may come from here on, but onNewVideoCaptureData drops them until started_ is set.
    capture_->setDelegate(shared_from_this());
    const OXVideoSize source = capture_->getCaptureVideoSize();
    // Remembered to tell later whether detection changed the rate, which calls for a new capture
    // session.
    const int source_rate = frame_rate_;
    int detected_rate = frame_rate_;
    const int gop = chooseDetected(capture_->detectParameters(), source, detected_rate);
    frame_rate_ = detected_rate;
    VRL_LOGI("set output parameter as tested. outputSize: %d X %d, frameRate:%d, gopSize:%d", source.width,
             source.height, frame_rate_, gop);
    OXVideoSize output{};
    GetVideoSize(!capture_->capturesWindow(), source, output);
    const int64_t minimum = minimumBitrate(output);
    // The requested bitrate is raised to the minimum for the size: 500000 at 1280x720 becomes
    // 1048576, and the writer also receives twice that, 2097152.
    const int64_t bitrate = std::max(bitrate_, minimum);
    const int sample_rate = ports_.audio->getAudioSampleRate();
    VRL_LOGI("this: %p, sample rate: %d, video size: (%dx%d), min bitrate: %lld, adjust bitrate: %lld, codec id: %d",
             static_cast<void*>(this), sample_rate, output.width, output.height, static_cast<long long>(minimum),
             static_cast<long long>(bitrate), codec_);
    int writer_result = 0;
    std::shared_ptr<VRLMuxerAdapter> muxer = VRLMuxerAdapter::init(
        path_, sample_rate, kSampleFormatS16, kChannels, kAudioFrameSamples, kAudioBitRate, output.width,
        output.height, kPixelFormatI420, static_cast<unsigned>(bitrate), static_cast<unsigned>(bitrate * 2),
        frame_rate_, gop, codec_, &writer_result);
    // A writer without encoders would record nothing: the recording has not
    // started, and the application hears so instead of a start.
    if (writer_result != 0) {
        VRL_LOGE("this: %p, the writer cannot encode: %d", static_cast<void*>(this), writer_result);
        // started_ is still false, so a later stop would refuse to act; the writer and the capture
        // session have to be taken down here.
        muxer->stop();
        capture_->setDelegate(nullptr);
        capture_->CaptureSessionDestroy();
        return RecorderManagerDelegate::kStateFailed;
    }
    // A writer that fails later ends the recording at once; it holds the
    // recorder weakly, as the recorder holds it.
    const uint64_t recording = ++recording_;
    std::weak_ptr<RecorderManager> weak = shared_from_this();
    // The number tells recordings apart: a late report carrying an old number is ignored by
    // endFailedRecording and cannot end the recording that followed.
    muxer->setFailureListener([weak, recording] {
        if (std::shared_ptr<RecorderManager> self = weak.lock()) self->onWriterFailed(recording);
    });
    // Stored before started_ is set. The pointer of the previous recording is not cleared by stop,
    // so the other order could send a first frame to the old writer.
    std::atomic_store(&muxer_, muxer);
    started_ = true;
    capture_->setCaptureFrameRate(frame_rate_);
    capture_->setCaptureVideoSize(output);
    // The session was opened before the output was known. If size or rate differ, as with a
    // 1920x1080 source and a 1280x720 output, it is opened again and given the size once more.
    if (output.width != source.width || output.height != source.height || frame_rate_ != source_rate) {
        capture_->CaptureSessionDestroy();
        capture_->CaptureSessionCreate();
        capture_->setCaptureVideoSize(output);
    }
    capture_->CaptureSessionStart();
    // Has to follow started_ = true, since both init methods return at once without it.
    if (audio_source_ == kAudioSourcePlugin)
        initPluginAudioOutput();
    else
        initKitNativeAudioOutput();
    VRL_LOGI("RecorderManager::start success - this: %p", static_cast<void*>(this));
    return RecorderManagerDelegate::kStateStarted;
}

void RecorderManager::stop() {
    VRL_LOGI("this: %p", static_cast<void*>(this));
    std::string path;
    bool finished = false;
    {
        vrl::LockGuard lk(mutex_);
        // Without a running recording there is nothing to report, so the delegate is not called.
        if (!stopLocked(finished)) return;
        path = path_;
    }
    // Outside the lock: the delegate may call the recorder back.
    if (std::shared_ptr<RecorderManagerDelegate> d = delegate())
        d->onRecordFinished(finished ? RecorderManagerDelegate::kStateFinished : RecorderManagerDelegate::kStateFailed,
                            path);
    // Only a finished file is measured; otherwise the log shows 0.
    const int64_t kbps = finished ? RecorderManagerUtility::GetAverageBitrate(path) / kBitsPerKilobit : 0;
    VRL_LOGI("RecorderManager::stop success - this: %p, path: %s, Kbps: %lld", static_cast<void*>(this), path.c_str(),
             static_cast<long long>(kbps));
}

// The caller holds mutex_. Sources end before the writer: audio is joined, then the capture is
// stopped, and after that the writer closes the file. The mixing thread is joined with mutex_
// held, so nothing that thread calls may wait for mutex_.
bool RecorderManager::stopLocked(bool& finished) {
    if (!started_) {
        VRL_LOGE("invalid call - this: %p", static_cast<void*>(this));
        return false;
    }
    started_ = false;
    if (audio_source_ == kAudioSourcePlugin)
        releasePluginAudioOutput();
    else
        releaseKitNativeAudioOutput();
    // The microphone is the audio clock: without it nothing was mixed.
    if (audio_base_ms_ <= 0)
        VRL_LOGW("this: %p, no microphone audio reached the recording: its audio stream is empty",
                 static_cast<void*>(this));
    // The next recording must take its base and expected time from its own first microphone
    // buffer. The mixing thread has ended by now, so it cannot advance the base after the reset.
    need_audio_time_ = 0;
    late_for_ms_ = 0;
    audio_base_ms_ = 0;
    if (capture_) {
        capture_->setDelegate(nullptr);
        capture_->CaptureSessionStop();
        capture_->CaptureSessionDestroy();
    }
    std::shared_ptr<VRLMuxerAdapter> muxer = std::atomic_load(&muxer_);
    finished = false;
    if (muxer) {
        // From here this stop reports the outcome, a failure met while the
        // writer drains included.
        muxer->setFailureListener(nullptr);
        muxer->stop();
        // Asked after the writer's stop, so that a failure while it drains counts too.
        finished = muxer->fileFinished();
    }
    if (!finished) VRL_LOGE("this: %p, no whole file at %s", static_cast<void*>(this), path_.c_str());
    return true;
}

// The ending is left to a thread of its own because stopLocked joins the mixing thread and stops
// the writer: a report coming from the mixing thread would otherwise wait for itself. Just
// failure_mutex_ is taken here, as a stop may be holding mutex_ at the time.
void RecorderManager::onWriterFailed(uint64_t recording) {
    VRL_LOGE("this: %p, the recording's file cannot be written: the recording ends", static_cast<void*>(this));
    std::shared_ptr<RecorderManager> self = shared_from_this();
    vrl::LockGuard lk(failure_mutex_);
    // One writer reports once: a thread still held ended a recording before
    // this one.
    failure_thread_ = VRLThread("RecordFailed", [self, recording] { self->endFailedRecording(recording); });
}

void RecorderManager::endFailedRecording(uint64_t recording) {
    std::string path;
    {
        // Waiting releases mutex_, so the delegate can call stop from inside its start callback.
        // That is why the state is checked again after the wait.
        vrl::UniqueLock lk(mutex_);
        while (reporting_start_) start_reported_.wait(lk);
        // A stop may have come first: it has told the delegate already.
        if (!started_ || recording != recording_) return;
        bool finished = false;
        // The result in finished is not used: a recording that ends this way is reported as
        // failed.
        stopLocked(finished);
        path = path_;
    }
    // Outside the lock: the delegate may call the recorder back.
    if (std::shared_ptr<RecorderManagerDelegate> d = delegate())
        d->onRecordFinished(RecorderManagerDelegate::kStateFailed, path);
}

void RecorderManager::SwitchAudioSource(audioSource source) {
    vrl::LockGuard lk(mutex_);
    // A value other than kAudioSourceKitNative is treated as the plugin source.
    const audioSource wanted = source == kAudioSourceKitNative ? kAudioSourceKitNative : kAudioSourcePlugin;
    if (wanted == audio_source_) {
        VRL_LOGI("The same type...");
        return;
    }
    // Before a start this is the whole effect, because the calls below return early and start
    // reads the choice. During a recording the old output is released first, since init does
    // nothing while audio_running_ is set. The audio base and the expected microphone time are
    // kept, so a pause caused by the switch is measured like any other gap.
    audio_source_ = wanted;
    if (wanted == kAudioSourceKitNative) {
        releasePluginAudioOutput();
        initKitNativeAudioOutput();
    } else {
        releaseKitNativeAudioOutput();
        initPluginAudioOutput();
    }
}

// Searches from the back for an entry of exactly the source's size and falls back on the last
// entry. With an empty list the default gop is used and the rate stays as it was.
int RecorderManager::chooseDetected(const std::vector<RecorderCaptureParameter>& passed, const OXVideoSize& source,
                                    int& frame_rate) {
    int gop = kDefaultGop;
    if (!passed.empty()) {
        auto chosen = std::find_if(passed.rbegin(), passed.rend(), [&source](const RecorderCaptureParameter& p) {
            return p.width == source.width && p.height == source.height;
        });
        const RecorderCaptureParameter& entry = chosen != passed.rend() ? *chosen : passed.back();
        gop = entry.gop;
        // The entry can lower a valid rate but not raise it: 30 with an entry of 25 becomes 25,
        // with an entry of 60 it stays 30. A rate below 1 takes the entry's.
        if (entry.frameRate < frame_rate || frame_rate < 1) frame_rate = entry.frameRate;
    }
    VRL_LOGI("set output parameter as tested. outputSize: %d X %d, frameRate:%d, gopSize:%d", source.width,
             source.height, frame_rate, gop);
    return gop;
}

void RecorderManager::initKitNativeAudioOutput() {
    VRL_LOGI("Call...");
    if (!started_ || audio_running_) return;
    VRL_LOGI("Start...");
    startAudioOutput();
    VRL_LOGI("Finsh...");
}

void RecorderManager::initPluginAudioOutput() {
    VRL_LOGI("Call...");
    if (!started_ || audio_running_) return;
    VRL_LOGI("Start...");
    // Made at the first use and kept, so later recordings and switches use the same source again.
    if (!screen_audio_)
        screen_audio_ = ports_.makeScreenAudio ? ports_.makeScreenAudio() : Corbalith::getScreenAudioCpature();
    // The mixer exists before the source starts, so its first buffer is kept.
    startAudioOutput();
    if (screen_audio_) {
        screen_audio_->setCaptureDefault(false);
        // At the call's rate: the mixer sums equal byte counts of each source.
        screen_audio_->setOutputFormat(ports_.audio->getAudioSampleRate(), kSystemAudioChannels);
        screen_audio_->setDelegate(shared_from_this());
        screen_audio_->start();
    }
    VRL_LOGI("Finsh...");
}

// The order matters: the running flag and the mixer are in place before the observers and the
// thread. Callbacks drop buffers while the flag is off, and with the flag on but no new mixer they
// would fill the one left from an earlier run.
void RecorderManager::startAudioOutput() {
    audio_running_ = true;
    // Bytes per second divided by chunks per second. At 48000 Hz that is 96000 bytes a second, so
    // a kChunkMs of 10 would give 960 bytes.
    chunk_bytes_ = static_cast<int>(static_cast<unsigned>(ports_.audio->getAudioSampleRate()) * kBytesPerSample /
                                    (kMsPerSecond / kChunkMs));
    auto mixer = std::make_shared<RecorderAudioMixer>(chunk_bytes_);
    mixer->setDelegate(shared_from_this());
    std::atomic_store(&mixer_, mixer);
    // A separate pointer for onSpkAudioData, which does not hold mutex_ and so must not read
    // ports_ while a start may replace it.
    std::atomic_store(&audio_, ports_.audio);
    ports_.audio->addRecordObserver(audio_in_.get());
    ports_.audio->addPlayingObserver(audio_out_.get());
    audio_thread_ = VRLThread("LocalRecordAudio", [this] { processAudio(); });
}

void RecorderManager::releaseKitNativeAudioOutput() {
    VRL_LOGI("Call...");
    if (!audio_running_) return;
    VRL_LOGI("Start...");
    stopAudioOutput();
    VRL_LOGI("Finsh...");
}

void RecorderManager::releasePluginAudioOutput() {
    VRL_LOGI("Call...");
    // The system sound is stopped even if the mixing is not running, and ahead of the mixer it
    // writes to.
    if (screen_audio_) {
        screen_audio_->stop();
        screen_audio_->setDelegate(nullptr);
    }
    if (!audio_running_) return;
    VRL_LOGI("Start...");
    stopAudioOutput();
    VRL_LOGI("Finsh...");
}

void RecorderManager::stopAudioOutput() {
    // Clearing the flag ends the mixing loop and turns the callbacks away, which matters because
    // mixer_ keeps its pointer. The join comes before the rings are cleared, so the thread is not
    // still popping; sound left in the rings is discarded.
    audio_running_ = false;
    ports_.audio->delRecordObserver(audio_in_.get());
    ports_.audio->delPlayingObserver(audio_out_.get());
    audio_thread_.join();
    std::shared_ptr<RecorderAudioMixer> mixer = std::atomic_load(&mixer_);
    if (mixer) {
        mixer->clear();
        mixer->setDelegate(nullptr);
    }
}

void RecorderManager::processAudio() {
    // Loaded once for the whole run, so startAudioOutput has to store the new mixer before it
    // creates this thread.
    std::shared_ptr<RecorderAudioMixer> mixer = std::atomic_load(&mixer_);
    std::vector<char> chunk;
    while (audio_running_) {
        bool mixed = false;
        // Works through all waiting chunks before it looks at audio_running_ again, so a backlog
        // is mixed without sleeping in between.
        while (mixer && mixer->Pop(popped_chunks_)) {
            // Zeroed each round, so nothing of the previous mix is left in the buffer.
            chunk.assign(static_cast<size_t>(mixer->chunkBytes()), 0);
            mixer->requestData(chunk.data(), static_cast<int>(chunk.size()));
            std::shared_ptr<VRLMuxerAdapter> muxer = std::atomic_load(&muxer_);
            if (muxer) muxer->onAudioFrameReady(shared_const_buffer(chunk.data(), chunk.size()), audio_base_ms_);
            // Audio time advances by chunks, not by the clock: the third chunk carries the base
            // plus 2 * kChunkMs. Microphone samples missing from the second ring would therefore
            // pull all later sound forward, which onMicAudioData prevents with silence.
            audio_base_ms_ += kChunkMs;
            mixed = true;
        }
        if (!mixed) std::this_thread::sleep_for(std::chrono::milliseconds(kChunkMs));
    }
    popped_chunks_.clear();
}

// Gives the mixer the chunks that processAudio has just popped. The size is ignored because they
// were cut to chunk_bytes_ already. popped_chunks_ has no lock, so this must run inside
// requestData on the mixing thread.
std::vector<shared_const_buffer> RecorderManager::requestDataFromAudioInsOfSize(int) {
    return std::vector<shared_const_buffer>(popped_chunks_.begin(), popped_chunks_.end());
}

void RecorderManager::onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                            std::shared_ptr<VRLVideoFrameContext> context) {
    // Drops images before the start is complete and after a stop has begun. mutex_ is not taken,
    // because start and stop hold it while they call into the capture.
    if (!started_) return;
    std::shared_ptr<VRLMuxerAdapter> muxer = std::atomic_load(&muxer_);
    if (muxer) muxer->onVideoFrameReady(std::move(image), std::move(context));
}

void RecorderManager::onSpkAudioData(const shared_const_buffer& pcm, long long) {
    std::shared_ptr<RecorderAudioMixer> mixer = std::atomic_load(&mixer_);
    if (!mixer || !audio_running_) return;
    if (audio_source_ != kAudioSourcePlugin) {
        // The first ring holds the call's playout in this mode and the system sound from
        // onCapturedCallback in the plugin mode.
        mixer->addIn(pcm);
        return;
    }
    // With system audio the call's playout already reaches the system output
    // and so the capture, unless the call's speaker is muted.
    const std::shared_ptr<RecorderAudioPort> audio = std::atomic_load(&audio_);
    if (audio && audio->getisSpeakerMuted()) mixer->addThird(pcm);
}

void RecorderManager::onCapturedCallback(const char* pcm, int bytes, int64_t) {
    std::shared_ptr<RecorderAudioMixer> mixer = std::atomic_load(&mixer_);
    if (!mixer || !audio_running_ || !pcm || bytes <= 0) return;
    mixer->addIn(shared_const_buffer(pcm, static_cast<size_t>(bytes)));
}

// The gap must not be negative, as it becomes a buffer size; both callers pass a positive one. 40
// ms at 96 bytes per ms adds 3840 zero bytes.
void RecorderManager::padMicGap(RecorderAudioMixer& mixer, int64_t gap_ms, int bytes_per_ms) {
    const std::vector<char> silence(static_cast<size_t>(gap_ms * bytes_per_ms), 0);
    mixer.addOut(shared_const_buffer(silence.data(), silence.size()));
}

void RecorderManager::onMicAudioData(const shared_const_buffer& pcm, long long timestamp_ms) {
    std::shared_ptr<RecorderAudioMixer> mixer = std::atomic_load(&mixer_);
    if (!mixer || !audio_running_) return;
    int64_t expected_base = 0;
    // Set before the first addOut. Pop waits for the second ring, so the mixing thread cannot
    // stamp a chunk before the base exists; the exchange succeeds just while the base is still 0.
    if (audio_base_ms_ <= 0) audio_base_ms_.compare_exchange_strong(expected_base, audioBaseFor(timestamp_ms));
    // 96 bytes at 48000 Hz, which makes a 960-byte buffer 10 ms long. The lower limit of 1 keeps
    // the division below from failing.
    const int bytes_per_ms = std::max(1, chunk_bytes_ / kChunkMs);
    const int64_t buffer_ms = static_cast<int64_t>(pcm.size()) / bytes_per_ms;
    // A value up to 1 means "not set", as stopLocked leaves it. The first buffer sets the expected
    // time to its own stamp; a source that stamps all its buffers 0 stays in this branch and is
    // appended without gap checks.
    if (need_audio_time_ <= 1.0) {
        VRL_LOGI("Init needAudioTime,time %lld", timestamp_ms);
        need_audio_time_ = static_cast<double>(timestamp_ms);
        last_mic_ms_ = buffer_ms;
        mixer->addOut(pcm);
        return;
    }
    // need_audio_time_ follows the stamp of the last buffer counted, so a buffer that is on time
    // is ahead of it by the previous buffer's length: 10 ms for 10 ms buffers.
    const int64_t diff = static_cast<int64_t>(static_cast<double>(timestamp_ms) - need_audio_time_);
    if (diff > kPadAfterMs) {
        late_for_ms_ = 0;
        if (diff > buffer_ms) {
            // The buffer's own length is not part of the gap. Expected 1000, stamp 1200 and a 10
            // ms buffer give 190 ms of silence, after which the expected time is 1200.
            const int64_t gap = diff - buffer_ms;
            if (gap > kMaxPadMs) {
                VRL_LOGW("microphone gap of %lld ms: the audio clock starts again", static_cast<long long>(gap));
                // Too long to fill: no silence is added, and later buffers are measured from this
                // stamp.
                need_audio_time_ = static_cast<double>(timestamp_ms);
            } else {
                VRL_LOGI("output need patch audio frame,ts %lld,nt %f,duration %d,slientsize %lld", timestamp_ms,
                         need_audio_time_.load(), static_cast<int>(gap), static_cast<long long>(gap * bytes_per_ms));
                padMicGap(*mixer, gap, bytes_per_ms);
                need_audio_time_ = need_audio_time_ + static_cast<double>(diff);
            }
        }
        last_mic_ms_ = buffer_ms;
        mixer->addOut(pcm);
        return;
    }
    // The buffer is behind what has been counted already. It is dropped and the expected time
    // stays put, so the next one is measured against the same point.
    if (diff < -kDropBeforeMs) {
        VRL_LOGW("output patch audio frame more,len %d,dura %d,need drop", static_cast<int>(pcm.size()),
                 static_cast<int>(diff));
        return;
    }
    // Audio the flow dropped leaves every later buffer that much late; the
    // mixing thread counts the microphone's samples, so without the silence
    // the sound would run ahead of the picture for the rest of the file.
    const int64_t shortfall = diff - last_mic_ms_;
    if (shortfall < kChunkMs) {
        late_for_ms_ = 0;
    } else {
        // The smallest shortfall of the run is kept, since one buffer may be late merely from
        // jitter; what all of them share is really missing. A single buffer back on time ends the
        // run.
        late_min_ms_ = late_for_ms_ == 0 ? shortfall : std::min<int64_t>(late_min_ms_, shortfall);
        late_for_ms_ += buffer_ms;
        if (late_for_ms_ >= kLastingGapMs) {
            VRL_LOGW("%lld ms of microphone audio lost on the way: silence takes its place",
                     static_cast<long long>(late_min_ms_.load()));
            padMicGap(*mixer, late_min_ms_, bytes_per_ms);
            // The silence counts as received sound, so the following buffers show no shortfall for
            // the same loss.
            need_audio_time_ = need_audio_time_ + static_cast<double>(late_min_ms_);
            late_for_ms_ = 0;
        }
    }
    // Divided as floats to keep what buffer_ms cuts off: 1000 bytes at 96 per ms are 10.4 ms, and
    // losing the fraction each time would add up to a false gap.
    need_audio_time_ = need_audio_time_ + static_cast<float>(pcm.size()) / static_cast<float>(bytes_per_ms);
    last_mic_ms_ = buffer_ms;
    mixer->addOut(pcm);
}
