#pragma once
// The voice pipeline of one client: the device facade, one capture session,
// one receive session per sending member, the playout mixer, the capture
// filters and the two flow dispatchers. Captured buffers arrive on the
// device's capture thread, playout requests on its playout thread (both on
// "SerialQ" when the no-op back-end drives it), received frames on the
// transport's threads.
//
// An application reaches the engine through the call manager, which makes,
// starts and stops it; its own calls are the settings and observers below.
// Unless an operation says otherwise: any thread; nothing throws; a value
// out of range is ignored (with a log line) and the old one stays.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "VRLKit/Audio/Device/OXExternalAudioStream.h"
#include "VRLKit/Audio/VRLAudioDispatch.h"
#include "VRLKit/Audio/VRLAudioEngineDelegate.h"
#include "VRLKit/Audio/VRLAudioFilterAEC3.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include "VRLKit/Audio/VRLAudioFlowNotify.h"
#include "VRLKit/Audio/VRLAudioMixer.h"
#include "VRLKit/Audio/VRLAudioSessionIn.h"
#include "VRLKit/Audio/VRLAudioSessionOut.h"
#include "VRLKit/Audio/VRLCallAudioPreferredMode.h"
#include "VRLKit/Audio/VRLMicVolumePort.h"
#include "VRLKit/Audio/VRLPcmDump.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Session/VRLTransportSessionDelegates.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class VRLCallQuality;
class VRLDeviceManager;
class VRLAudioDeviceVolumeDelegate;

// Implemented by the engine and by applications, and held through pointers
// of this type: destroying through it must reach the implementation.
class VRLExternalAudioFilter {
public:
    virtual ~VRLExternalAudioFilter() = default;
    virtual void onRecvExternalPlaybackbuffer(char* pcm, int bytes) = 0;
};

// Calls fn now and, while it answers true, again every ms on "SerialQ".
void loop_trigger(std::function<bool()> fn, int ms);

// VRLAudioEngine is defined in VRLAudioEngine.cpp and VRLAudioEnginePaths.cpp.
class VRLAudioEngine : public VRLTransportSessionAudioDelegate,
                       public VRLAudioGraphDelegate,
                       public VRLAudioSessionOutDelegate,
                       public VRLAudioSessionInDelegate,
                       public VRLAudioMixerDelegate,
                       public VRLExternalAudioFilter,
                       public VRLAudioFlowNotify,
                       public std::enable_shared_from_this<VRLAudioEngine> {
public:
    using ParticipantMap = VRLTransportSession::ParticipantMap;
    using UidSet = std::unordered_set<long long>;

    static constexpr int kSelfDrivePeriodMs = 20;
    static constexpr int kMicRestartMinGapMs = 1000;
    static constexpr int kDefaultMaxMixNum = 5;
    static constexpr int kDefaultSampleRate = 48000;
    static constexpr int kDefaultFrameMs = 10;
    // Receive sessions held at once, as many as the mix ranking was made
    // for. Each holds a decoder and a ring buffer, so a flood of made-up
    // sender uids must not create one per uid.
    static constexpr size_t kMaxReceiveSessions = 200;

    // A new engine with the default settings; the caller owns it.
    static std::shared_ptr<VRLAudioEngine> init();
    VRLAudioEngine();
    ~VRLAudioEngine() override;
    VRLAudioEngine(const VRLAudioEngine&) = delete;
    VRLAudioEngine& operator=(const VRLAudioEngine&) = delete;

    // Transport session audio delegate.
    void didReceiveAudioData(std::shared_ptr<VRLTransportSession> session, shared_const_buffer payload,
                             shared_const_buffer context, short seq, long long uid) override;
    int requestJitterBufferAudioRepeatFactorOf(std::shared_ptr<VRLTransportSession> session, long long uid) override;
    // Device graph.
    void onNewAudioRecordingData(OXAudioBuffer& buffer) override;
    uint64_t onRequestAudioPlaybackData(OXAudioBuffer& buffer, OXAudioBuffer* copy) override;
    void onAudioDeviceRestart() override;
    // Sessions and mixer.
    int outputAudioData(shared_const_buffer payload, std::shared_ptr<VRLAudioFrameContext> context,
                        short seqid) override;
    void reportAudioVolumeOfSelf(int level) override;
    void reportAudioVolume(int level, long long uid) override;
    std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int bytes) override;
    void onRecvExternalPlaybackbuffer(char* pcm, int bytes) override;
    void onReceiveAudioSample(shared_const_buffer pcm, long long timestampMs) override;

    // The operations below are virtual: a derived engine (the screen-share
    // client's) replaces some of them and is driven through this class.
    // Lifecycle, driven by the call manager on its queue (one thread at a
    // time): prepare makes the device and sessions (false when no device can
    // be made), start opens capture and playout, stop and close undo them.
    virtual void setNetQuality(std::shared_ptr<VRLCallQuality> quality);
    virtual bool PrepareAudioSession();
    virtual void CloseAudioSession();
    virtual void Start();
    virtual void Stop();
    virtual bool createAudioDevice();
    void setTransportSession(std::shared_ptr<VRLTransportSession> session);
    void setActiveParticipants(std::shared_ptr<const ParticipantMap> participants);
    virtual void setAudioAcceptList(std::shared_ptr<const UidSet> list);

    virtual short getCurrentPlayingSeqidOf(long long uid);
    virtual short getCurrentRecordingSeqid();
    virtual void setVideoDelayExtra(int ms, long long uid);
    virtual int getAudioFrameMsOf(long long uid);
    virtual int getJitterBuffersAverageLossRateIns();
    // The largest delay the receive sessions' jitter buffers added on empty
    // queues (ms), over the senders being mixed.
    virtual int getJitterBuffersAddedDelayMs();

    // The sample rate, quality and preferred mode are plain values: set them
    // from one thread, before the call starts (the rate is refused while the
    // engine runs).
    virtual int getAudioSampleRate() const { return sampleRate_; }
    virtual void setAudioSampleRate(int rate);
    virtual int getAudioQuality();
    virtual void setAudioQuality(int q);
    // Mute and speaker switches: any thread, applied at once.
    virtual bool isSpeakerOn() const { return !speakerMuted_; }
    virtual void setSpeaker(bool on) { setSpeakerMute(!on); }
    // Muted, the engine sends silence and the echo canceller stops using
    // the capture.
    virtual void setMute(bool muted);
    virtual void setSpeakerMute(bool muted) { speakerMuted_ = muted; }
    virtual bool getisMuted() const { return muted_; }
    virtual bool getisSpeakerMuted() const { return speakerMuted_; }
    virtual void setAudioPreferredMode(VRLCallAudioPreferredMode mode);
    virtual int getAudioPreferredMode() const { return preferredMode_; }
    virtual int getAudioFrameMs() const { return frameMs_; }
    // 0-3 sets the noise suppressor's level, -1 takes it out of the capture
    // chain; any other value is ignored. Under the engine's lock.
    virtual void setDenoiseLevel(int level);
    virtual int getDenoiseLevel() const;
    // Members mixed at once, 1-20 (others are ignored with a log line).
    virtual int getMaxMixNum() const { return maxMixNum_; }
    virtual void setMaxMixNum(int n);
    // Echo cancelling, gain control, fixed gain and noise level together;
    // a running capture chain is changed in place. Under the engine's lock.
    virtual OXDefAudioFilterConfig getDefaultAudioFilterConfig() const;
    virtual void setDefaultAudioFilterConfig(const OXDefAudioFilterConfig& config);
    void setMode(int callMode);
    // The filter gets the playout while a screen share is open; the engine
    // holds it weakly. Any thread, also while sharing: the playout thread
    // reads it under its own lock.
    void setExternalAudioFilter(std::weak_ptr<VRLExternalAudioFilter> filter) {
        vrl::LockGuard lk(externalFilterMutex_);
        externalFilter_ = std::move(filter);
    }
    void setScreenShareOpened(bool open, unsigned long long uid);
    // Observers of the captured and the played PCM, called on each flow's
    // own "AudioDispatch" thread. The engine does not own them: remove one
    // before it is destroyed (removal waits for a delivery in progress), and
    // never add or remove from inside a callback of the same flow.
    void addRecordObserver(VRLAudioFlowNotify* o) { recordFlow_.addReceiver(o); }
    void addPlayingObserver(VRLAudioFlowNotify* o) { playoutFlow_.addReceiver(o); }
    void delRecordObserver(VRLAudioFlowNotify* o) { recordFlow_.delReceiver(o); }
    void delPlayingObserver(VRLAudioFlowNotify* o) { playoutFlow_.delReceiver(o); }
    // An application-fed stream mixed into the playout, resampled from
    // `inputRate` and `channels` to the engine's rate. Engine and caller
    // share it; null when the stream cannot be made. The caller appends to it
    // from any thread and removes it by its index; a stream that delivers
    // nothing for a while is removed by the engine (a log line).
    virtual std::shared_ptr<OXExternalAudioStream> addExternalAudioStream(int inputRate, int channels);
    // Closes and forgets the stream; an unknown index does nothing.
    virtual void removeExternalAudioStream(int index);

    // Tells the echo canceller that the capture gain changed.
    void captureGainLevelChanged();
    // Remnants of a mobile audio-route interface: nothing to route here.
    bool isHeadsetPluggedIn() const { return false; }
    bool isBluetoothPluggedIn() const { return false; }
    bool isBluetoothPlugedOutput() const { return false; }
    void setAVAudioSessionPortBluetooth() {}
    std::unordered_set<std::string> bluetoothInPortTypes() const { return {}; }

    bool isRunning() const { return running_; }
    // Whether PrepareAudioSession made the engine's audio device.
    bool hasAudioDevice();
    // The engine's audio device (null before PrepareAudioSession and after
    // CloseAudioSession): the device manager steers it when the user picks
    // another microphone or speaker.
    std::shared_ptr<OXAudioDevice> getAudioDevice();
    bool isNoopModeForTesting() const { return noopMode_; }
    int lastFrameMs() const { return lastFrameMs_; }
    size_t receiveSessionCountForTesting();
    std::shared_ptr<VRLAudioSessionIn> receiveSessionOf(long long uid);
    std::shared_ptr<VRLAudioSessionOut> captureSession() const { return std::atomic_load(&sessionOut_); }
    int microphoneRestartsForTesting() const { return micRestarts_.load(); }
    // Whether a microphone re-selection is still at work (a fault meanwhile is
    // served by it): a test waits for it before it causes the next fault.
    bool microphoneRestartBusyForTesting();

    // Written directly by their owners, as the call manager and kit do.
    std::shared_ptr<VRLAudioEngineDelegate> delegate;
    std::shared_ptr<VRLAudioDeviceVolumeDelegate> levelMeterDelegate;
    std::atomic<int> mediaType{0};
    std::atomic<int> callMode{0};
    std::atomic<int64_t> lastAudioReceiveTime{0};
    const OXAudioDeviceCImpl* deviceTable = nullptr;
    std::weak_ptr<VRLDeviceManager> deviceManager;
    // The device manager's microphone volume; without it the level checker
    // steers the device facade's volume.
    std::weak_ptr<VRLMicVolumePort> micVolumePort;
    OXExternalAudioStreamImplFactory externalStreamFactory = nullptr;
    // Answers whether this machine is a low-end one; the device facts of
    // VRLDeviceInfo unless the owner replaces it.
    std::function<bool()> isLowEndDevice;

protected:
    // What init applies to a new engine; a derived engine's factory chooses
    // its own frame length.
    void applyInitialSettings(int frameMs);

private:
    std::shared_ptr<OXAudioDevice> makeDevice();
    std::shared_ptr<VRLMicVolumePort> microphoneVolumePort() VRL_REQUIRES(mutex_);
    void applyNoiseRule(bool requireLevel) VRL_REQUIRES(mutex_);
    std::shared_ptr<VRLAudioFilterAEC3> makeEchoFilter(const OXDefAudioFilterConfig& c) const VRL_REQUIRES(mutex_);
    // The echo filter changes only with both locks held, so what a holder of
    // mutex_ reads here stays current until it lets go.
    std::shared_ptr<VRLAudioFilterAEC3> currentEchoFilter() const VRL_EXCLUDES(echoMutex_);
    void replaceEchoFilter(std::shared_ptr<VRLAudioFilterAEC3> filter) VRL_REQUIRES(mutex_) VRL_EXCLUDES(echoMutex_);
    void startSelfDrive() VRL_REQUIRES(mutex_);
    void restartMicrophone();
    long long ownUid() const;
    void openDumps() VRL_REQUIRES(mutex_);
    void closeDumps() VRL_REQUIRES(mutex_);

    // Recursive: the lifecycle and settings calls reach one another (Start
    // creates the device, a filter configuration sets the noise level, the
    // mix removes a stalled external stream) with it held.
    mutable vrl::RecursiveMutex mutex_;
    // The echo filter as the playout and setting threads reach it, without
    // waiting on the engine's lifecycle lock.
    mutable vrl::Mutex echoMutex_;
    std::shared_ptr<OXAudioDevice> device_ VRL_GUARDED_BY(mutex_);
    // The facade's volume for the level checker when the owner gave no port;
    // it goes with the device it reads.
    std::shared_ptr<VRLMicVolumePort> deviceMicVolume_ VRL_GUARDED_BY(mutex_);
    // Replaced under mutex_ with atomic stores, read with atomic loads by the
    // device threads.
    std::shared_ptr<VRLAudioSessionOut> sessionOut_;
    std::unordered_map<long long, std::shared_ptr<VRLAudioSessionIn>> sessionsIn_ VRL_GUARDED_BY(mutex_);
    std::map<int, std::shared_ptr<OXExternalAudioStream>> externalStreams_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLAudioMixer> mixer_;
    std::shared_ptr<VRLAudioFilterAEC3> echoFilter_ VRL_GUARDED_BY(echoMutex_);
    // The microphone re-selection after capture time-stamp faults. It may
    // start only while the engine runs: a capture callback already past its
    // running check when Stop took the thread must not start another one
    // that nobody joins.
    vrl::Mutex micRestartMutex_;
    VRLThread micRestartThread_ VRL_GUARDED_BY(micRestartMutex_);
    bool micRestartOpen_ VRL_GUARDED_BY(micRestartMutex_) = false;
    // Debug PCM dumps, open only while a debug switch asks for them: the
    // engine's playout and raw capture, and the echo filter's far end, near
    // end and output (handed to every echo filter made while they are open).
    VRLPcmDump playbackDump_;
    VRLPcmDump recordDump_;
    std::shared_ptr<VRLPcmDump> aecFarDump_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLPcmDump> aecNearDump_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLPcmDump> aecOutputDump_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLAudioFilterRnnoise> noiseFilter_ VRL_GUARDED_BY(mutex_);
    VRLAudioDispatch recordFlow_{VRLAudioFlowTypeRecord};
    VRLAudioDispatch playoutFlow_{VRLAudioFlowTypePlayout};
    // Stored and loaded atomically.
    std::shared_ptr<VRLTransportSession> transport_;
    std::shared_ptr<VRLCallQuality> callQuality_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<const ParticipantMap> activeParticipants_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<const UidSet> acceptList_ VRL_GUARDED_BY(mutex_);
    vrl::Mutex externalFilterMutex_;
    std::weak_ptr<VRLExternalAudioFilter> externalFilter_ VRL_GUARDED_BY(externalFilterMutex_);
    OXDefAudioFilterConfig filterConfig_ VRL_GUARDED_BY(mutex_);
    std::atomic<bool> running_{false};
    std::atomic<bool> prepared_{false};
    std::atomic<bool> muted_{false};
    std::atomic<bool> speakerMuted_{false};
    std::atomic<bool> noopMode_{false};
    std::atomic<bool> echoActive_{false};
    std::atomic<bool> aecConfigured_{true};
    std::atomic<bool> screenShareOpen_{false};
    std::atomic<unsigned long long> screenShareUid_{0};
    int sampleRate_ = 48000;
    int frameMs_ = 10;
    int preferredMode_ = 1;
    // Also written back by getAudioQuality, from any thread.
    std::atomic<int> audioQuality_{VRLOpus::kDefaultQuality};
    std::atomic<int> maxMixNum_{kDefaultMaxMixNum};
    std::atomic<int> participantCount_{0};
    std::atomic<int> lastFrameMs_{0};
    // Playout may be asked for by a back-end and the self drive at once.
    std::atomic<int> mutedPlayoutCount_{0};
    std::atomic<int> micRestarts_{0};
};
