#include "OXKit/ScreenShare/ScreenRecorderAudioEngine.h"

#include "OXKit/ScreenShare/ScreenRecordAudioDevice.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kDenoiseOff = -1;
constexpr int kDeviceVolumeOff = 0;
constexpr int kDeviceVolumeOn = 1;

}  // namespace

std::shared_ptr<ScreenRecorderAudioEngine> ScreenRecorderAudioEngine::init() {
    auto e = std::make_shared<ScreenRecorderAudioEngine>();
    e->applyInitialSettings(kFrameMs);
    return e;
}

// Members' audio is neither decoded nor played: the share has no listener.
void ScreenRecorderAudioEngine::didReceiveAudioData(std::shared_ptr<VRLTransportSession>, shared_const_buffer,
                                                    shared_const_buffer, short, long long) {}

void ScreenRecorderAudioEngine::onNewAudioRecordingData(OXAudioBuffer& buffer) {
    VRLAudioEngine::onNewAudioRecordingData(buffer);
}

void ScreenRecorderAudioEngine::onRecvExternalPlaybackbuffer(char* pcm, int bytes) {
    const auto device = getAudioDevice();
    if (!device || !device->isRunning() || !pcm || bytes <= 0) return;
    VRLAudioEngine::onRecvExternalPlaybackbuffer(pcm, bytes);
    sum_render_bytes += static_cast<uint64_t>(bytes);
}

// The share is muted or unmuted by the application long before a call opens
// the device (ready mutes it, the application unmutes it when it likes): the
// device takes the wanted state when it comes, or it would never capture.
bool ScreenRecorderAudioEngine::PrepareAudioSession() {
    if (stopped_) return false;
    const bool prepared = VRLAudioEngine::PrepareAudioSession();
    if (const auto device = getAudioDevice()) {
        device->setMicrophoneVolume(getisMuted() ? kDeviceVolumeOff : kDeviceVolumeOn);
    }
    return prepared;
}

void ScreenRecorderAudioEngine::Start() {
    if (stopped_) return;
    OXDefAudioFilterConfig config = getDefaultAudioFilterConfig();
    config.aec = false;
    config.agc = false;
    config.denoiseLevel = kDenoiseOff;
    setDefaultAudioFilterConfig(config);
    VRLAudioEngine::Start();
    if (const auto out = captureSession()) out->setMusicMode(true);
    // Unmuted before the call: the machine's sound goes out from the start,
    // and with it the main client's playout, which only echo cancelling keeps
    // from going back to the members who spoke, as an unmute in the call
    // would.
    if (!getisMuted()) {
        config.aec = true;
        setDefaultAudioFilterConfig(config);
    }
}

void ScreenRecorderAudioEngine::Stop() {
    stopped_ = true;
    VRLAudioEngine::Stop();
}

void ScreenRecorderAudioEngine::setMute(bool muted) {
    VRLAudioEngine::setMute(muted);
    const auto device = getAudioDevice();
    if (!device) return;
    OXDefAudioFilterConfig config = getDefaultAudioFilterConfig();
    if (muted) {
        VRL_LOGI("mute on");
        config.aec = false;
        setDefaultAudioFilterConfig(config);
        device->setMicrophoneVolume(kDeviceVolumeOff);
        device->Stop();
    } else {
        VRL_LOGI("mute off");
        device->setMicrophoneVolume(kDeviceVolumeOn);
        device->Start();
        config.aec = true;
        setDefaultAudioFilterConfig(config);
    }
}
