#pragma once
// What the recorder needs of the rest of the kit, kept narrow: the screen
// capture of the screen-share client, the call's audio engine, and two facts
// of the machine. The kit fills them in; tests fake them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Audio/VRLAudioFlowNotify.h"
#include "VRLKit/Video/OXVideoSize.h"
#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"

class ScreenAudioCapture;

// One size and rate the capture-parameter detector found the machine to
// sustain, with the key-frame spacing that goes with it.
struct RecorderCaptureParameter {
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int gop = 0;
};

// One screen capture of client type 2 (local recording).
class RecorderCapturePort {
public:
    // Runs the capture-parameter detector once over this capture; an empty
    // list when there is none.
    virtual std::vector<RecorderCaptureParameter> detectParameters() { return {}; }
    virtual void setOutputHWSurface(bool hardware) = 0;
    virtual void setWindowTitle(const std::string& title) = 0;
    virtual bool setCaptureFrameRate(int fps) = 0;
    virtual int getCaptureFrameRate() = 0;
    virtual bool CaptureSessionCreate() = 0;
    virtual bool CaptureSessionStart() = 0;
    virtual void CaptureSessionStop() = 0;
    virtual void CaptureSessionDestroy() = 0;
    // Images arrive on the capture thread; an empty pointer clears it. Held
    // weakly, as the kit's captures do: the delegate usually owns the
    // capture.
    virtual void setDelegate(std::shared_ptr<VRLVideoCaptureDelegate> delegate) = 0;
    virtual OXVideoSize getCaptureVideoSize() = 0;
    virtual void setCaptureVideoSize(OXVideoSize size) = 0;
    // True when the capture follows one window rather than a screen.
    virtual bool capturesWindow() = 0;
    virtual bool SelectWindow(long window) = 0;
    virtual bool SelectScreen(long screen) = 0;
    virtual ~RecorderCapturePort() = default;
};

// The call's audio engine: the microphone and playout flows are observed with
// plain pointers, so every observer is removed before it goes away.
class RecorderAudioPort {
public:
    virtual int getAudioSampleRate() = 0;
    virtual bool getisSpeakerMuted() = 0;
    virtual void addRecordObserver(VRLAudioFlowNotify* observer) = 0;
    virtual void addPlayingObserver(VRLAudioFlowNotify* observer) = 0;
    virtual void delRecordObserver(VRLAudioFlowNotify* observer) = 0;
    virtual void delPlayingObserver(VRLAudioFlowNotify* observer) = 0;
    virtual ~RecorderAudioPort() = default;
};

struct RecorderPorts {
    std::function<std::shared_ptr<RecorderCapturePort>()> makeCapture;
    std::shared_ptr<RecorderAudioPort> audio;
    // Hardware H.264 encoding is available; the machine is a low-end one.
    std::function<bool()> hardwareH264;
    std::function<bool()> lowEndDevice;
    // The system-audio source of the plugin route; empty: a new
    // Corbalith::getScreenAudioCpature.
    std::function<std::shared_ptr<ScreenAudioCapture>()> makeScreenAudio;
};
