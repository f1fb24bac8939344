#pragma once
// The call API the application drives, held as a shared pointer. Operations
// marked "posts" do their work later, on the call manager's serial queue,
// and throw the registration guard (a const char*) before the manager is
// registered. The order of the operations is fixed: the second library and
// applications are compiled against it.
//
// The media, device and data operations pass straight through to the
// engines on the caller's thread; after the manager's teardown they change
// nothing and answer the neutral value (0, false, empty).
//
// Threads: every operation may be called from any application thread, and
// from the manager's own callbacks. Outcomes of a placed call reach the
// application through VRLCallManagerDelegate, each through its own
// callback: onCallEstablished; the peer's refusal onReceiveRejected, busy
// onReceiveBusy, the peer's cancel onReceiveCancel; this side's own reject
// and cancel onReject and onCancel; the time-outs onCallingTimeout and
// onCalledTimeout; onCallEnd only for a call ended by an end signal (this
// side's hang-up, the peer's or the service's). A call that cannot be placed
// at all gets no callback: its completion says so (kCompletionRefused).
//
// Errors: the posted operations throw the registration guard (a const
// char*, VRLCallManager::kNotRegisteredGuard) on the caller's thread before
// registration; nothing else throws.
//
// Ownership: what the operations take is copied; shared pointers handed
// out (call info, network figures, external streams) are shared with the
// manager.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Audio/VRLAudioFilterProtocol.h"
#include "VRLKit/Audio/VRLCallAudioPreferredMode.h"
#include "VRLKit/Call/VRLCallTypes.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLKit/Video/OXVideoSize.h"
#include "VRLKit/Video/VideoCodecTypes.h"
#include "VRLSdwan/Utils/VideoCodecCategory.h"

class OXExternalAudioStream;
class VRLAbstractWhiteboard;
class VRLCallInfo;
class VRLCallManagerDelegate;
struct VRLNetworkInfo;

class VRLCallManagerProtocol {
public:
    virtual ~VRLCallManagerProtocol() = default;

    // Completion codes besides 0: the manager was torn down before the
    // posted operation ran; a member operation was given no members; a call
    // could not be placed (another call is being placed or runs).
    static constexpr int kCompletionCancelled = -1002;
    static constexpr int kCompletionNoMembers = -1004;
    static constexpr int kCompletionRefused = -1005;

    // On the caller's thread: opens the audio device (microphone and speaker
    // true when it opened) and checks the camera (the first call also starts
    // the video ability probe on a thread the manager owns); starts the audio
    // device when asked.
    virtual void prepareDevices(bool& microphone, bool& speaker, bool& camera, bool startAudio) = 0;
    // Closes the audio session and stops the video engine unless a call runs.
    virtual void stopDevicesWhenNotInCall() = 0;
    // Post. The option is not read; the completion (may be empty) is called
    // exactly once on the manager's queue: 0 once the call was placed,
    // kCompletionRefused when it could not be (no delegate callback follows),
    // kCompletionCancelled after the manager's teardown.
    virtual void callOneOne(long long uid, VRLCallMediaType media, std::shared_ptr<VRLCallOption> option,
                            std::function<void(int)> completion) = 0;
    virtual void callMultiparty(std::vector<long long> callees, VRLCallMediaType media,
                                std::shared_ptr<VRLCallOption> option, std::function<void(int)> completion) = 0;
    virtual void joinMultiparty(long long sessionId, VRLCallMediaType media, std::shared_ptr<VRLCallOption> option,
                                std::function<void(int)> completion) = 0;
    // Post; the member operation goes out for the current call only. The
    // completion is called exactly once on the queue: 0 (sent, or refused
    // outside a call), kCompletionNoMembers for an empty list (nothing is
    // sent), kCompletionCancelled after the manager's teardown.
    virtual void inviteMultiparty(std::vector<long long> uids, long long sessionId,
                                  std::function<void(int)> completion) = 0;
    virtual void kickMultiparty(std::vector<long long> uids, long long sessionId,
                                std::function<void(int)> completion) = 0;
    // Post; each is refused (and logged) outside the states it serves. The
    // outcome arrives as the delegate's call events. hangupAndCloseSession
    // ends the call as hangup does: the media session closes as the call
    // leaves InCall, not sooner.
    virtual void accept() = 0;
    virtual void reject() = 0;
    virtual void cancel() = 0;
    virtual void hangup() = 0;
    virtual void hangupAndCloseSession() = 0;
    // The application's own commands and data over the call's data channel,
    // to every member or to the member `uid`; `bytes` is copied. On the
    // caller's thread; nothing (no error) without a data engine or a call.
    virtual void sendAppCommand(const std::vector<char>& bytes) = 0;
    virtual void sendAppData(const std::vector<char>& bytes) = 0;
    virtual void sendAppCommand(const std::vector<char>& bytes, long long uid) = 0;
    virtual void sendAppData(const std::vector<char>& bytes, long long uid) = 0;
    // The receiver is the signal's own `to`; the second argument is not used.
    // Sent on the caller's thread; dropped without a word before login. A
    // lost or expired one is reported by onCustomSignalLost or
    // onCustomSignalTTLTimeOut.
    virtual void sendCustomSignal(VRLCustomSignal signal, long long uid) = 0;
    // Asks the service to record the current call; no answer comes back, and
    // nothing is sent outside a call or before login.
    virtual void requestRecord(VRLRecordType type) = 0;
    // The live record, shared; later calls change what the caller sees.
    virtual std::shared_ptr<VRLCallInfo> getCurrentCallInfo() = 0;
    // "Idle", "Calling", "Called" or "InCall"; empty after teardown.
    virtual std::string currentCallState() = 0;
    virtual VRLVideoCameraPosition getCameraPosition() = 0;
    virtual void setCameraPosition(VRLVideoCameraPosition position) = 0;
    // The main video stream's average rate, in bit/s.
    virtual unsigned int getVideoAverageBitrate() = 0;
    virtual void setVideoAverageBitrate(unsigned int bitrate) = 0;
    // The call's media session's limit; 0 (and nothing set) outside a call.
    virtual unsigned int getBandwidthUpperLimit() = 0;
    virtual void setBandwidthUpperLimit(unsigned int limit) = 0;
    virtual int getVideoFramerate() = 0;
    virtual void setVideoFramerate(int fps) = 0;
    virtual VRLCallVideoPreset getVideoPreset() = 0;
    virtual void setVideoPreset(VRLCallVideoPreset preset) = 0;
    virtual OXVideoSize getMaxVideoSize() = 0;
    virtual void SetMaxVideoSize(const OXVideoSize& size) = 0;
    virtual VideoCodecCategory getVideoCodecCategory() = 0;
    virtual void setVideoCodecCategory(VideoCodecCategory category) = 0;
    virtual VideoCodecMode getVideoEnCodecMode() = 0;
    virtual void setVideoEnCodecMode(VideoCodecMode mode) = 0;
    virtual VideoCodecMode getVideoDeCodecMode() = 0;
    virtual void setVideoDeCodecMode(VideoCodecMode mode) = 0;
    // The cap on the video rate the call decides, in kbit/s.
    virtual unsigned int getVideoMaxAvergeBitrate() = 0;
    virtual void setVideoMaxAvergeBitrate(unsigned int bitrate) = 0;
    virtual int getAudioQuality() = 0;
    virtual void setAudioQuality(int quality) = 0;
    virtual int getAudioSampleRate() = 0;
    virtual void setAudioSampleRate(int rate) = 0;
    virtual bool isSpeakerOn() = 0;
    virtual void setSpeaker(bool on) = 0;
    virtual void setMute(bool muted) = 0;
    virtual void setSpeakerMute(bool muted) = 0;
    virtual bool isMuted() = 0;
    virtual bool isSpeakerMuted() = 0;
    // Turning the camera on starts the preview first; when the preview
    // cannot start the camera stays off (a warning; isCameraOn tells).
    virtual void setCameraOn(bool on) = 0;
    virtual bool isCameraOn() = 0;
    virtual void setDenoiseLevel(int level) = 0;
    virtual int getDenoiseLevel() = 0;
    virtual int getMaxAudioMixingNumber() = 0;
    virtual void setMaxAudioMixingNumber(int count) = 0;
    // An application-fed audio stream (VRLAudioEngine::addExternalAudioStream);
    // null when it cannot be made or after teardown.
    virtual std::shared_ptr<OXExternalAudioStream> addExternalAudioStream(int sampleRate, int channels) = 0;
    virtual void removeExternalAudioStream(int index) = 0;
    virtual void setAudioPreferredMode(VRLCallAudioPreferredMode mode) = 0;
    virtual void setVideoPreferredMode(VRLCallVideoPreferredMode mode) = 0;
    // Held weakly: the caller keeps the delegate alive. Any thread; a
    // delegate removed while a callback runs may still get that one.
    virtual void addDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) = 0;
    virtual void removeDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) = 0;
    // The data engine shares the whiteboard under `id` until it is
    // unregistered (and is its weakly held delegate); nothing without a data
    // engine or for a null whiteboard.
    virtual void registerWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) = 0;
    virtual void unRegisterWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) = 0;
    // Clamped to 0..100.
    virtual void setP2pEnabledRatio(int ratio) = 0;
    virtual int p2pEnabledRatio() const = 0;
    // Hangs up a running call (its end signal leaves first, waiting for the
    // manager's queue when called from elsewhere, at most a bounded time),
    // leaves the signal manager and closes the transport facade. Call it
    // from an application thread.
    virtual void close() = 0;
    virtual OXDefAudioFilterConfig getDefaultAudioFilterConfig() const = 0;
    virtual void setDefaultAudioFilterConfig(const OXDefAudioFilterConfig& config) = 0;
    // Null clears the list (every member is heard); `count` uids (none:
    // nobody is heard) restrict playout to them.
    virtual void setAudioAcceptList(const long long* uids, unsigned long count) = 0;
    virtual void SetVirtualBackgroundAlgorithm(VirtualBackgroundAlgorithm algorithm) = 0;
    virtual VirtualBackgroundAlgorithm GetVirtualBackgroundAlgorithm() = 0;
    virtual void SetVirtualBackgroundBackground(const std::string& path) = 0;
    virtual std::string GetVirtualBackgroundBackground() = 0;
    // The member's network figures in the current call; empty outside one.
    virtual std::shared_ptr<VRLNetworkInfo> networkInfo(long long uid) const = 0;
    virtual VRLVideoOrientation getCameraOrientation() const = 0;
    virtual void forceSetCameraOrientation(VRLVideoOrientation orientation) = 0;
};
