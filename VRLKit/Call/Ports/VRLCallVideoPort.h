#pragma once
// What call control asks of the video engine, and what the engine reports
// back to call control. The composition root hands the call manager an
// implementation over the kit's video engine; tests hand it a scripted one.

#include <memory>
#include <string>
#include <unordered_map>

#include "VRLKit/Data/OXDataRawRecvHandler.h"
#include "VRLKit/Video/OXVideoSize.h"
#include "VRLKit/Video/OXVideoTransformMeta.h"
#include "VRLKit/Video/VideoCodecTypes.h"
#include "VRLSdwan/Utils/VideoCodecCategory.h"

class OXVideoImageBuffer;
class VRLCallAudioPort;
class VRLCallQuality;
class VRLTransportSession;
class VRLVideoFrameContext;

// The engine's reports, called on the engine's threads.
class VRLCallVideoEvents {
public:
    virtual ~VRLCallVideoEvents() = default;
    virtual void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                         std::shared_ptr<VRLVideoFrameContext> context, long long uid) = 0;
    virtual void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                        std::shared_ptr<VRLVideoFrameContext> context) = 0;
    // True when the engine stops accepting remote video for low bandwidth.
    virtual void onStopAcceptVideo(bool stopped) = 0;
};

class VRLCallVideoPort {
public:
    virtual ~VRLCallVideoPort() = default;

    // Links the audio engine (lip sync).
    virtual void setAudioEngine(std::shared_ptr<VRLCallAudioPort> audio) = 0;
    virtual void setNetQuality(std::shared_ptr<VRLCallQuality> quality) = 0;
    virtual void setTransportSession(std::shared_ptr<VRLTransportSession> session) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // The engine keeps a shared reference; empty clears it.
    virtual void setDelegate(std::shared_ptr<VRLCallVideoEvents> delegate) = 0;
    virtual bool StartPreview() = 0;
    virtual bool isCameraOn() = 0;
    virtual bool isCameraValid() = 0;
    // A one-time probe of the encoder and decoder abilities.
    virtual void preCheckVideoAbilities(bool force) = 0;
    // Ends a running probe soon and refuses later ones; the call manager
    // calls it before it joins the probe's thread at teardown.
    virtual void cancelPreCheck() = 0;
    virtual VideoCodecCategory getVideoCodecCategory() = 0;
    // The capture and encode preset, 0 to 7 (the invitation's subtype).
    virtual int32_t getVideoPreset() = 0;
    // The call mode (1 one-to-one, 2 multiparty) of the call being set up.
    virtual void setCallMode(int32_t mode) = 0;
    // Members in the session with their index (may be empty).
    virtual void setActiveParticipants(std::shared_ptr<const std::unordered_map<long long, int>> members) = 0;

    // ---- the application's settings, passed through unchanged ----------------
    // A port without the engine behind it answers the neutral value and
    // ignores the setting, so a port written before these existed still works.
    virtual int32_t getCameraPosition() { return 0; }
    virtual void setCameraPosition(int32_t) {}
    virtual unsigned int getVideoAverageBitrate() { return 0; }
    virtual void setVideoAverageBitrate(unsigned int) {}
    virtual int getVideoFramerate() { return 0; }
    virtual void setVideoFramerate(int) {}
    virtual void setVideoPreset(int32_t) {}
    virtual OXVideoSize getMaxVideoSize() { return OXVideoSize(); }
    virtual void SetMaxVideoSize(const OXVideoSize&) {}
    virtual void setVideoCodecCategory(VideoCodecCategory) {}
    virtual VideoCodecMode getVideoEnCodecMode() { return VideoCodecMode{}; }
    virtual void setVideoEnCodecMode(VideoCodecMode) {}
    virtual VideoCodecMode getVideoDeCodecMode() { return VideoCodecMode{}; }
    virtual void setVideoDeCodecMode(VideoCodecMode) {}
    virtual unsigned int getVideoMaxAvergeBitrate() { return 0; }
    virtual void setVideoMaxAvergeBitrate(unsigned int) {}
    virtual void setCameraOn(bool) {}
    virtual void setVideoPreferredMode(int32_t) {}
    virtual void SetVirtualBackgroundAlgorithm(int32_t) {}
    virtual int32_t GetVirtualBackgroundAlgorithm() { return 0; }
    virtual void SetVirtualBackgroundBackground(const std::string&) {}
    virtual std::string GetVirtualBackgroundBackground() { return std::string(); }
    virtual int32_t getCameraOrientation() { return 0; }
    virtual void forceSetCameraOrientation(int32_t) {}
    // Encoders the engine must not pick (kit commands).
    virtual void addExcludeEncoder(const std::string&) {}
    virtual void clearExcludeEncoders() {}
    // The handler of transform commands; the engine becomes its receiver.
    virtual void setVideoTransformMetaCommandHandler(
        std::shared_ptr<OXDataSendRecvHandler<OXVideoTransformMetaCommand>>) {}
};
