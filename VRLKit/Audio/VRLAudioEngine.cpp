/*
 * Runs the audio side of a call: device, capture session with echo and noise filters, mixer,
 * observer flows and optional PCM dumps. A transport must be set before Start, which builds the
 * parts under the engine mutex and starts the device once they are ready. Stop clears the running
 * flag first, ends threads and device without that mutex, then releases the parts and the
 * transport. Transport, capture session and mixer are swapped atomically, so calls such as setMute
 * can read them without the engine mutex. The echo filter pointer has its own mutex, which keeps
 * the playout reference path independent of longer engine work.
 */
#include "VRLKit/Audio/VRLAudioEngine.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "VRLKit/Audio/Device/VRLAudioDeviceVolumeDelegate.h"
#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLKit/Audio/OXAudioDeviceMicVolume.h"
#include "VRLKit/Audio/VRLAudioEnginePolicy.h"
#include "VRLKit/DebugConfig/DebugConfig.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Serves as two thresholds: a fixed gain must exceed it to be set on a new echo filter, and a
// change of gain must exceed it to reach the existing one.
constexpr float kMinFixGain = 0.01f;
// Debug switches of "debugconfig.json" that turn the PCM dumps on.
constexpr const char* kInOutDumpKey = "audio_engine_inout_file";
constexpr const char* kAecDumpKey = "audio_engine_aec_file";
// Size of the self-drive buffer in bytes. A 20 ms period at 48 kHz needs 48 * 20 * 2 = 1920 bytes;
// for higher rates startSelfDrive cuts the length to this size.
constexpr int kSelfDriveArea = 2048;

constexpr int kUnknownModeFrameMs = 0;

int frameMsForMode(int mode) {
    switch (mode) {
        case VRLCallAudioPreferredMode1: return 10;
        case VRLCallAudioPreferredMode2: return 5;
        case VRLCallAudioPreferredMode3: return 20;
        default: return kUnknownModeFrameMs;
    }
}

}  // namespace

// Runs fn at once on the caller's thread and, while it returns true, queues the next run on
// SerialQ. An empty fn or a false result ends the chain. The next run is requested only after fn
// has returned, so runs of one chain do not overlap.
void loop_trigger(std::function<bool()> fn, int ms) {
    if (!fn || !fn()) return;
    auto& d = VRLDispatch::sharedInst();
    d.scheduleOnQueue(d.SerialQ, [fn, ms] { loop_trigger(fn, ms); }, static_cast<unsigned long long>(ms));
}

// The engine has to live in a shared_ptr, because it passes shared_from_this to the device, the
// capture session, the mixer and the transport as their delegate. That call fails on an object no
// shared_ptr owns.
std::shared_ptr<VRLAudioEngine> VRLAudioEngine::init() {
    auto e = std::make_shared<VRLAudioEngine>();
    e->applyInitialSettings(kDefaultFrameMs);
    return e;
}

void VRLAudioEngine::applyInitialSettings(int frameMs) {
    sampleRate_ = kDefaultSampleRate;
    frameMs_ = frameMs;
    echoActive_ = true;
    preferredMode_ = VRLCallAudioPreferredMode3;
    lastFrameMs_ = 0;
}

// Device facts decide whether this is a low-end machine until an owner sets
// a hook of its own.
VRLAudioEngine::VRLAudioEngine() : isLowEndDevice([] { return VRLDeviceInfo::sharedInst().isLowEndDevice(); }) {}

VRLAudioEngine::~VRLAudioEngine() = default;

long long VRLAudioEngine::ownUid() const {
    // Loaded atomically because setTransportSession and Stop may swap the pointer on another
    // thread; the local copy keeps the session alive during the call. Without a transport the uid
    // is 0.
    auto t = std::atomic_load(&transport_);
    return t ? t->ownUid() : 0;
}

void VRLAudioEngine::setNetQuality(std::shared_ptr<VRLCallQuality> quality) {
    vrl::RecursiveLockGuard lock(mutex_);
    callQuality_ = std::move(quality);
}

// Returns an owning copy, so a caller can go on using the filter after the echo mutex is released,
// even if replaceEchoFilter swaps it meanwhile.
std::shared_ptr<VRLAudioFilterAEC3> VRLAudioEngine::currentEchoFilter() const {
    vrl::LockGuard echo(echoMutex_);
    return echoFilter_;
}

void VRLAudioEngine::replaceEchoFilter(std::shared_ptr<VRLAudioFilterAEC3> filter) {
    std::shared_ptr<VRLAudioFilterAEC3> old;
    {
        vrl::LockGuard echo(echoMutex_);
        old = std::move(echoFilter_);
        echoFilter_ = std::move(filter);
    }
    // The old filter is released here, outside the lock the playout takes.
}

// The owner's port when it gave one (the device manager);
// otherwise the device facade's own volume, so the level checker always runs.
std::shared_ptr<VRLMicVolumePort> VRLAudioEngine::microphoneVolumePort() {
    if (auto port = micVolumePort.lock()) return port;
    if (!deviceMicVolume_) {
        // The engine owns the fallback port and the port keeps this callback, so a strong
        // reference would form a cycle and the engine would never be freed. device_ must already
        // exist here, which is why Start creates the device before the level checker.
        std::weak_ptr<VRLAudioEngine> weak = shared_from_this();
        deviceMicVolume_ = std::make_shared<OXAudioDeviceMicVolume>(device_, [weak] {
            if (auto self = weak.lock()) self->captureGainLevelChanged();
        });
    }
    return deviceMicVolume_;
}

std::shared_ptr<OXAudioDevice> VRLAudioEngine::makeDevice() {
    const int64_t t0 = vrl::KitClock::steadyMs();
    auto dev = deviceTable ? OXAudioDevice::init(const_cast<OXAudioDeviceCImpl*>(deviceTable)) : OXAudioDevice::init();
    if (dev) dev->delegate = std::static_pointer_cast<VRLAudioGraphDelegate>(shared_from_this());
    VRL_LOGI("init audio device takes %d ms.", static_cast<int>(vrl::KitClock::steadyMs() - t0));
    return dev;
}

bool VRLAudioEngine::PrepareAudioSession() {
    VRL_LOGI("parepare");
    if (prepared_) {
        VRL_LOGD("prepare_audio_sesscion::is_prepared.\n");
        return true;
    }
    {
        vrl::RecursiveLockGuard lock(mutex_);
        // Tested again under the mutex, since another thread may have prepared the session while
        // this one waited for the lock.
        if (prepared_) {
            VRL_LOGD("prepare_audio_sesscion::is_prepared.\n");
            return true;
        }
        if (!device_) device_ = makeDevice();
        prepared_ = true;
    }
    if (!createAudioDevice()) {
        // A failed creation clears the flag so that a later call tries again; the device object
        // itself is kept and reused.
        prepared_ = false;
        return false;
    }
    return true;
}

bool VRLAudioEngine::hasAudioDevice() {
    vrl::RecursiveLockGuard lock(mutex_);
    return device_ != nullptr;
}

std::shared_ptr<OXAudioDevice> VRLAudioEngine::getAudioDevice() {
    vrl::RecursiveLockGuard lock(mutex_);
    return device_;
}

bool VRLAudioEngine::createAudioDevice() {
    std::shared_ptr<OXAudioDevice> dev;
    {
        vrl::RecursiveLockGuard lock(mutex_);
        // The local copy keeps the device alive while Create runs below, after this function's own
        // lock has been released.
        dev = device_;
    }
    if (!dev) return false;
    const int64_t t0 = vrl::KitClock::steadyMs();
    const bool ok = dev->Create(sampleRate_, deviceManager.lock());
    VRL_LOGI("create audio device takes %d ms", static_cast<int>(vrl::KitClock::steadyMs() - t0));
    return ok;
}

void VRLAudioEngine::CloseAudioSession() {
    // Releases a session that was prepared but is not running; a running one is left to Stop,
    // which also ends the flows and the filters. The fallback volume port is dropped together with
    // the device it was built for.
    if (running_) return;
    VRL_LOGI("close");
    vrl::RecursiveLockGuard lock(mutex_);
    if (device_) {
        device_->Stop();
        device_->Destroy();
        device_.reset();
        deviceMicVolume_.reset();
        prepared_ = false;
    }
}

void VRLAudioEngine::setTransportSession(std::shared_ptr<VRLTransportSession> session) {
    // A null session is ignored, so detaching the transport is left to Stop.
    if (!session) return;
    std::atomic_store(&transport_, session);
    VRL_LOGI("set transport %p audio delegate to self:%p\n", static_cast<void*>(session.get()),
             static_cast<void*>(this));
    session->setAudioDelegate(std::static_pointer_cast<VRLTransportSessionAudioDelegate>(shared_from_this()));
    // A mute chosen before any transport was set exists only in muted_, so it is passed on here.
    session->setMuted(muted_);
}

// Builds a filter from the given config without installing it; callers add it to the capture
// session and publish it through replaceEchoFilter. If echo dumps are already open, the new filter
// continues the same three files.
std::shared_ptr<VRLAudioFilterAEC3> VRLAudioEngine::makeEchoFilter(const OXDefAudioFilterConfig& c) const {
    auto f = std::make_shared<VRLAudioFilterAEC3>(sampleRate_);
    f->enableAgc(c.agc);
    if (c.fixGain > kMinFixGain) f->setFixGain(c.fixGain);
    if (aecFarDump_) f->setDumps(aecFarDump_, aecNearDump_, aecOutputDump_);
    return f;
}

void VRLAudioEngine::openDumps() {
    const long long uid = ownUid();
    auto& config = DebugConfig::Instance();
    if (config.GetBool(kInOutDumpKey)) {
        VRL_LOGW("debug PCM dumps of playout and capture are on: the call's audio is written to the data directory");
        const bool play = playbackDump_.open(VRLPcmDump::pathFor("audioplay_", uid));
        VRL_LOGI("opening playback output file for uid:%lld : %d\n", uid, play ? 1 : 0);
        const bool record = recordDump_.open(VRLPcmDump::pathFor("audiorecord_", uid));
        VRL_LOGI("opening record output file for uid:%lld : %d \n", uid, record ? 1 : 0);
    }
    // Start calls this after installing the echo filter, because the echo dumps are opened only
    // when a filter exists to feed them. The two debug switches work independently of each other.
    const auto echoFilter = currentEchoFilter();
    if (echoFilter && config.GetBool(kAecDumpKey)) {
        VRL_LOGW("debug PCM dumps of the echo canceller are on: the call's audio is written to the data directory");
        aecFarDump_ = std::make_shared<VRLPcmDump>();
        aecNearDump_ = std::make_shared<VRLPcmDump>();
        aecOutputDump_ = std::make_shared<VRLPcmDump>();
        VRL_LOGI("opening aec playback output file for uid:%lld : %d\n", uid,
                 aecFarDump_->open(VRLPcmDump::pathFor("aec_audioplay_", uid)) ? 1 : 0);
        VRL_LOGI("opening aec record output file for uid:%lld : %d \n", uid,
                 aecNearDump_->open(VRLPcmDump::pathFor("aec_audiorecord_", uid)) ? 1 : 0);
        VRL_LOGI("opening aec after-filter output file for uid:%lld : %d \n", uid,
                 aecOutputDump_->open(VRLPcmDump::pathFor("aec_afterfilter_", uid)) ? 1 : 0);
        echoFilter->setDumps(aecFarDump_, aecNearDump_, aecOutputDump_);
    }
}

void VRLAudioEngine::closeDumps() {
    // The three echo dumps are created together, so testing one pointer is enough for all of them.
    if (aecFarDump_) {
        if (aecFarDump_->close()) VRL_LOGI("closing aec playback output file\n");
        if (aecNearDump_->close()) VRL_LOGI("closing aec audiorecord output file\n");
        if (aecOutputDump_->close()) VRL_LOGI("closing aec after-filter output file\n");
        aecFarDump_.reset();
        aecNearDump_.reset();
        aecOutputDump_.reset();
    }
    if (playbackDump_.close()) VRL_LOGI("closing playback output file\n");
    if (recordDump_.close()) VRL_LOGI("closing audiorecord output file\n");
}

// Adds or removes the noise filter to match the call: it is wanted in call mode 2 or while echo
// cancelling is active. With requireLevel, a level of -1 also prevents adding it. For example,
// mode 2 with level 1 adds the filter, while any other mode with echo cancelling off removes it.
// The hasFilter tests keep it from being added twice.
void VRLAudioEngine::applyNoiseRule(bool requireLevel) {
    if (!sessionOut_ || !noiseFilter_) return;
    const bool want = callMode == 2 || echoActive_;
    if (want && (!requireLevel || filterConfig_.denoiseLevel != -1) && !sessionOut_->hasFilter(noiseFilter_)) {
        sessionOut_->addFilter(noiseFilter_);
        if (requireLevel) VRL_LOGI("addFilter:rnnoise in level %d", filterConfig_.denoiseLevel);
        else VRL_LOGI("addFilter:rnnoise");
    } else if (!want && sessionOut_->hasFilter(noiseFilter_)) {
        sessionOut_->removeFilter(noiseFilter_);
    }
}

void VRLAudioEngine::Start() {
    if (!transport_) return;
    // Done before the engine mutex is taken, so creating the device at this point does not hold up
    // other engine calls.
    if (!prepared_) PrepareAudioSession();
    vrl::RecursiveLockGuard lock(mutex_);
    // Tested under the mutex, so of two concurrent Start calls only the first builds the session.
    if (running_) return;
    activeParticipants_ = transport_->activeParticipants();
    if (!device_) device_ = makeDevice();
    // The no-op back-end is recognised by the address of its function table; it needs the
    // self-drive loop started at the end.
    noopMode_ = deviceTable != nullptr && deviceTable == getNoopImpl();
    if (deviceTable && !noopMode_) {
        VRL_LOGI("audio dev cimpl:%p, noop impl:%p", static_cast<const void*>(deviceTable),
                 static_cast<void*>(getNoopImpl()));
    }
    sessionsIn_.clear();
    std::atomic_store(&sessionOut_, VRLAudioSessionOut::init(sampleRate_, frameMs_));
    sessionOut_->recordDispatch = &recordFlow_;
    sessionOut_->delegate = std::static_pointer_cast<VRLAudioSessionOutDelegate>(shared_from_this());
    sessionOut_->dtxEnabled = false;
    sessionOut_->silenceSendIntervalMs = vrl::audio::kDefaultSilenceHoldMs;
    sessionOut_->callQuality = callQuality_;
    sessionOut_->levelChecker = std::make_unique<OXAutoAnalogLevelChecker>(microphoneVolumePort());
    std::atomic_store(&mixer_, std::make_shared<VRLAudioMixer>(
                                   std::static_pointer_cast<VRLAudioMixerDelegate>(shared_from_this())));
    aecConfigured_ = filterConfig_.aec;
    // echoActive_ has to be settled in both branches before applyNoiseRule runs below, because
    // that rule reads it.
    if (filterConfig_.aec) {
        auto echoFilter = makeEchoFilter(filterConfig_);
        replaceEchoFilter(echoFilter);
        sessionOut_->addFilter(echoFilter);
        echoActive_ = true;
    } else {
        echoActive_ = false;
    }
    noiseFilter_ = std::make_shared<VRLAudioFilterRnnoise>(sampleRate_);
    noiseFilter_->setDenoiseLevel(filterConfig_.denoiseLevel);
    applyNoiseRule(true);
    // Repeats the quality chosen earlier, since setAudioQuality could only remember it while no
    // capture session existed.
    setAudioQuality(audioQuality_);

    bool micOk = true;
    bool speakerOk = true;
    // If the combined creation fails, speaker and microphone are created one by one, so the call
    // can go on with whichever of them works.
    if (!createAudioDevice()) {
        auto manager = deviceManager.lock();
        speakerOk = device_->Create(false, std::string(), sampleRate_, manager);
        micOk = device_->Create(true, std::string(), sampleRate_, manager);
    }
    // Everything a buffer passes through is ready before the device starts:
    // its first period is due a few ms after Start, and a buffer that came
    // before the engine ran would be dropped, missing from the call and from
    // the dumps.
    openDumps();
    // A mute the user chose is kept; otherwise a microphone that could not be created mutes the
    // call. The session and the transport are then given the same value.
    if (!muted_) muted_ = !micOk;
    sessionOut_->isMute = muted_.load();
    transport_->setMuted(muted_);
    acceptList_.reset();
    recordFlow_.start();
    playoutFlow_.start();
    running_ = true;
    {
        vrl::LockGuard l(micRestartMutex_);
        micRestartOpen_ = true;
    }
    device_->Start();
    VRL_LOGI("audio device started input:%d, output:%d\n", micOk ? 1 : 0, speakerOk ? 1 : 0);
    if (noopMode_) {
        setMute(true);
        setSpeakerMute(true);
        setAudioAcceptList(std::make_shared<const UidSet>());
        startSelfDrive();
    }
}

// Stands in for device callbacks by feeding silence through the capture and playout paths. Weak
// pointers keep the timer chain from prolonging the life of the engine or the device. The first
// run happens inside Start, which already holds the engine mutex, so that mutex has to be
// recursive.
void VRLAudioEngine::startSelfDrive() {
    std::weak_ptr<VRLAudioEngine> weakSelf = shared_from_this();
    std::weak_ptr<OXAudioDevice> weakDevice = device_;
    auto area = std::make_shared<std::vector<char>>(kSelfDriveArea, 0);
    loop_trigger(
        [weakSelf, weakDevice, area] {
            auto self = weakSelf.lock();
            auto dev = weakDevice.lock();
            if (!self || !self->running_ || !dev) return false;
            {
                vrl::RecursiveLockGuard lock(self->mutex_);
                // After a Stop and a new Start the engine is running again, but with another
                // device. This comparison ends the old chain, so two of them never feed the same
                // call.
                if (self->device_ != dev) return false;
            }
            // 20 ms of 48 kHz mono 16-bit per period, so the no-op back-end
            // runs the paths in real time.
            const int bytes = std::min<int>(self->sampleRate_ / 1000 * kSelfDrivePeriodMs * 2, kSelfDriveArea);
            // Cleared in every period because the same buffer is handed to the playout request
            // afterwards, which may leave data in it.
            std::fill(area->begin(), area->end(), 0);
            OXAudioBuffer b;
            b.channels = 1;
            b.data = area->data();
            b.bytes = static_cast<uint64_t>(bytes);
            b.timestampMs = vrl::KitClock::wallMs();
            self->onNewAudioRecordingData(b);
            self->onRequestAudioPlaybackData(b, nullptr);
            return true;
        },
        kSelfDrivePeriodMs);
}

void VRLAudioEngine::Stop() {
    VRL_LOGI("Stop audio engine");
    if (!running_) return;
    std::shared_ptr<OXAudioDevice> dev;
    {
        vrl::RecursiveLockGuard lock(mutex_);
        // Cleared first, so that a device restart notice or a self-drive run arriving from now on
        // returns early, and a second Stop finds nothing to do.
        running_ = false;
        prepared_ = false;
        activeParticipants_.reset();
        participantCount_ = 0;
        acceptList_.reset();
        dev = device_;
    }
    // Outside the engine mutex: a back-end stopping waits for its own
    // threads, and one of them may be announcing a restart, which takes the
    // engine mutex. A microphone re-selection still at work ends before the
    // device stops, so it cannot start the device again afterwards.
    {
        VRLThread restart;
        {
            vrl::LockGuard l(micRestartMutex_);
            micRestartOpen_ = false;
            // The thread is moved out under the lock but joined after its release, so the join
            // does not block anyone who needs this mutex.
            restart = std::move(micRestartThread_);
        }
        if (restart.joinable()) restart.join();
    }
    recordFlow_.stop();
    playoutFlow_.stop();
    if (dev) {
        dev->Stop();
        dev->Destroy();
    }
    std::shared_ptr<OXAudioDevice> releasedDevice;
    std::vector<std::shared_ptr<OXExternalAudioStream>> streams;
    {
        vrl::RecursiveLockGuard lock(mutex_);
        sessionsIn_.clear();
        if (sessionOut_) {
            if (noiseFilter_) sessionOut_->removeFilter(noiseFilter_);
            if (auto echoFilter = currentEchoFilter()) sessionOut_->removeFilter(echoFilter);
        }
        replaceEchoFilter(nullptr);
        noiseFilter_.reset();
        closeDumps();
        // Readers that load the pointer from now on get null and skip the session; one that loaded
        // it earlier keeps its own reference until it is done.
        std::atomic_store(&sessionOut_, std::shared_ptr<VRLAudioSessionOut>());
        std::atomic_store(&mixer_, std::shared_ptr<VRLAudioMixer>());
        releasedDevice.swap(device_);
        for (auto& kv : externalStreams_) streams.push_back(kv.second);
        externalStreams_.clear();
    }
    // The device's delegate reference to this engine ends with the device;
    // a microphone restart still running holds it until it is done.
    releasedDevice.reset();
    // Mute states belong to one call and are reset, whereas the filter config and the audio
    // quality stay for the next one.
    muted_ = false;
    speakerMuted_ = false;
    for (auto& s : streams) s->close();
    if (auto t = std::atomic_load(&transport_)) t->setAudioDelegate(nullptr);
    // With the transport gone, Start returns at once until setTransportSession is called again.
    std::atomic_store(&transport_, std::shared_ptr<VRLTransportSession>());
}

// Gives the capture session a newly built echo filter after the device has restarted, so echo
// cancelling does not continue from the old filter's state. If the old filter cannot be replaced
// in place, it is removed and the new one added.
void VRLAudioEngine::onAudioDeviceRestart() {
    if (!running_) return;
    std::vector<std::shared_ptr<OXExternalAudioStream>> streams;
    {
        vrl::RecursiveLockGuard lock(mutex_);
        if (sessionOut_ && filterConfig_.aec) {
            auto f = makeEchoFilter(filterConfig_);
            const auto old = currentEchoFilter();
            if (!sessionOut_->replaceFilter(old, f)) {
                if (old) sessionOut_->removeFilter(old);
                sessionOut_->addFilter(f);
            }
            replaceEchoFilter(f);
            // setMute informed only the previous filter, so the current mute state has to be
            // repeated for the new one.
            f->setUsingCaptureOutput(!muted_);
            sessionOut_->cleanInputTimestamp();
            VRL_LOGI("audio device restart notify.");
        }
        for (auto& kv : externalStreams_) streams.push_back(kv.second);
    }
    for (auto& s : streams) s->clean();
}

void VRLAudioEngine::setMode(int mode) {
    // Stored even when no call is running; Start applies the noise rule with it later.
    callMode = mode;
    vrl::RecursiveLockGuard lock(mutex_);
    if (running_ && sessionOut_) applyNoiseRule(false);
}

// Accepts -1 for off and 0 to 3 as levels; other values are ignored. During a call, level 2
// updates the filter and adds it if it is missing, and -1 removes it. Before Start the level is
// only stored. setDefaultAudioFilterConfig calls this with the engine mutex held, which again
// relies on the mutex being recursive.
void VRLAudioEngine::setDenoiseLevel(int level) {
    vrl::RecursiveLockGuard lock(mutex_);
    if (level >= 0 && level <= 3) {
        if (level == filterConfig_.denoiseLevel) return;
        filterConfig_.denoiseLevel = level;
        VRL_LOGI("Setting denoise level to %d", level);
        if (noiseFilter_) {
            noiseFilter_->setDenoiseLevel(level);
            if (sessionOut_ && !sessionOut_->hasFilter(noiseFilter_)) sessionOut_->addFilter(noiseFilter_);
        }
    } else if (level == -1) {
        if (filterConfig_.denoiseLevel == -1) return;
        VRL_LOGI("Setting denoise level to %d", -1);
        filterConfig_.denoiseLevel = -1;
        if (sessionOut_ && noiseFilter_ && sessionOut_->hasFilter(noiseFilter_)) sessionOut_->removeFilter(noiseFilter_);
    }
}

int VRLAudioEngine::getDenoiseLevel() const {
    vrl::RecursiveLockGuard lock(mutex_);
    return filterConfig_.denoiseLevel;
}

OXDefAudioFilterConfig VRLAudioEngine::getDefaultAudioFilterConfig() const {
    vrl::RecursiveLockGuard lock(mutex_);
    return filterConfig_;
}

// Passes only the differences from the stored config on to the live filters, then stores the new
// one. The store must come last: setDenoiseLevel, for one, compares with the stored level and
// would return early if it were already updated.
void VRLAudioEngine::setDefaultAudioFilterConfig(const OXDefAudioFilterConfig& c) {
    vrl::RecursiveLockGuard lock(mutex_);
    if (c.denoiseLevel != filterConfig_.denoiseLevel) setDenoiseLevel(c.denoiseLevel);
    const auto echoFilter = currentEchoFilter();
    // A step from 1.0 to 1.005 is below the 0.01 threshold and is not forwarded, while one from
    // 1.0 to 1.5 is.
    if (std::abs(c.fixGain - filterConfig_.fixGain) > kMinFixGain && echoFilter) echoFilter->setFixGain(c.fixGain);
    if (c.agc != filterConfig_.agc && echoFilter) {
        echoFilter->enableAgc(c.agc);
        if (c.fixGain > kMinFixGain) echoFilter->setFixGain(c.fixGain);
    }
    if (c.aec != filterConfig_.aec && sessionOut_) {
        if (c.aec) {
            // Built from c because filterConfig_ still holds the previous settings at this point.
            auto f = makeEchoFilter(c);
            if (!echoFilter || !sessionOut_->replaceFilter(echoFilter, f)) {
                if (echoFilter) sessionOut_->removeFilter(echoFilter);
                sessionOut_->addFilter(f);
            }
            replaceEchoFilter(f);
            sessionOut_->cleanInputTimestamp();
        } else if (echoFilter) {
            sessionOut_->removeFilter(echoFilter);
            replaceEchoFilter(nullptr);
        }
    }
    filterConfig_ = c;
    aecConfigured_ = c.aec;
}

// Works at any time without the engine mutex. The stored flag serves a session or transport that
// arrives later, while those already present are told directly, as is the echo filter.
void VRLAudioEngine::setMute(bool muted) {
    muted_ = muted;
    if (auto s = std::atomic_load(&sessionOut_)) s->isMute = muted;
    if (auto t = std::atomic_load(&transport_)) t->setMuted(muted);
    vrl::LockGuard echo(echoMutex_);
    if (echoFilter_) echoFilter_->setUsingCaptureOutput(!muted);
}

void VRLAudioEngine::setAudioQuality(int q) {
    audioQuality_ = q;
    if (auto s = std::atomic_load(&sessionOut_)) s->setAudioQuality(q);
}

int VRLAudioEngine::getAudioQuality() {
    // While a session exists its own value wins and is remembered, so Start hands that value to
    // the next session.
    if (auto s = std::atomic_load(&sessionOut_)) audioQuality_ = s->getAudioQuality();
    return audioQuality_;
}

void VRLAudioEngine::setAudioSampleRate(int rate) {
    // The capture session, the filters and the device were all built with the current rate, so it
    // stays fixed until Stop.
    if (running_) {
        VRL_LOGD("Can not change sampleRate when running");
        return;
    }
    sampleRate_ = rate;
}

void VRLAudioEngine::setAudioPreferredMode(VRLCallAudioPreferredMode mode) {
    if (mode == preferredMode_) return;
    preferredMode_ = mode;
    // Only the three known modes name a frame length; any other keeps it.
    if (const int ms = frameMsForMode(mode); ms != kUnknownModeFrameMs) frameMs_ = ms;
}

void VRLAudioEngine::setMaxMixNum(int n) {
    // A value outside the range leaves the current limit in place.
    if (n >= 1 && n <= vrl::audio::kMaxMixNumLimit) {
        VRL_LOGI("set max min audio peer cnt from %d to %d.", maxMixNum_.load(), n);
        maxMixNum_ = n;
    } else {
        VRL_LOGW("error maxMixNum:%d, should between 1-20", n);
    }
}

void VRLAudioEngine::setScreenShareOpened(bool open, unsigned long long uid) {
    // The flag is set before the receiver is added, since onReceiveAudioSample discards samples
    // while it is false. When sharing closes, it is cleared first, so samples still being
    // delivered are no longer forwarded. Opening twice registers the engine only once.
    screenShareOpen_ = open;
    screenShareUid_ = uid;
    if (open) playoutFlow_.addReceiver(this);
    else playoutFlow_.delReceiver(this);
}

// Runs on the playout flow's thread. The filter is pinned under its mutex but called after the
// release, so a long callback does not block a change of filter.
void VRLAudioEngine::onReceiveAudioSample(shared_const_buffer pcm, long long) {
    std::shared_ptr<VRLExternalAudioFilter> f;
    {
        vrl::LockGuard lk(externalFilterMutex_);
        f = externalFilter_.lock();
    }
    if (!f || !screenShareOpen_) return;
    // The filter takes a writable pointer while the PCM is shared with other observers, so it gets
    // a copy of its own.
    std::vector<char> copy(pcm.data(), pcm.data() + pcm.size());
    f->onRecvExternalPlaybackbuffer(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
}

void VRLAudioEngine::onRecvExternalPlaybackbuffer(char* pcm, int bytes) {
    // Held during the whole call, so the filter cannot be swapped while it takes the reference
    // audio. Null or empty input is ignored.
    vrl::LockGuard echo(echoMutex_);
    if (echoFilter_ && pcm && bytes > 0) echoFilter_->putReferenceAudio(pcm, bytes, 0);
    if (pcm && bytes > 0) playbackDump_.write(pcm, static_cast<size_t>(bytes));
}

// Creates a stream that converts from the given input format, and registers it under its own
// index. An invalid stream yields null; if the index is already taken, the existing stream stays
// and the new one is dropped.
std::shared_ptr<OXExternalAudioStream> VRLAudioEngine::addExternalAudioStream(int inputRate, int channels) {
    auto s = std::make_shared<OXExternalAudioStream>(getAudioSampleRate(), inputRate, channels, externalStreamFactory);
    if (!s->isValid()) return nullptr;
    vrl::RecursiveLockGuard lock(mutex_);
    auto it = externalStreams_.find(s->getStreamIndex());
    if (it != externalStreams_.end()) {
        VRL_LOGE("should not happen: created new external stream idx found in map. %d. created :%p. exists:%p",
                 s->getStreamIndex(), static_cast<void*>(s.get()), static_cast<void*>(it->second.get()));
        return nullptr;
    }
    externalStreams_[s->getStreamIndex()] = s;
    return s;
}

// Closes the stream before forgetting it; an unknown index is ignored.
void VRLAudioEngine::removeExternalAudioStream(int index) {
    vrl::RecursiveLockGuard lock(mutex_);
    auto it = externalStreams_.find(index);
    if (it == externalStreams_.end()) return;
    it->second->close();
    externalStreams_.erase(it);
}

// Called back by the fallback volume port, so that the echo filter learns of a change in
// microphone gain.
void VRLAudioEngine::captureGainLevelChanged() {
    vrl::LockGuard echo(echoMutex_);
    if (echoFilter_) echoFilter_->captureGainLevelChanged();
}
