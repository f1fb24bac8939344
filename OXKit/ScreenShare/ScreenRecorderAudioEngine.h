#pragma once
// The audio engine of the screen-share participant: it sends what the
// machine plays (through the screen-record back-end) with 20 ms frames in
// music mode, without capture filters, ignores every member's audio, and
// takes the main client's playout as its echo reference while its device
// runs. Once stopped it is never started again: each share builds a new one.

#include <atomic>
#include <memory>

#include "VRLKit/Audio/VRLAudioEngine.h"

class ScreenRecorderAudioEngine : public VRLAudioEngine {
public:
    static constexpr int kFrameMs = 20;

    static std::shared_ptr<ScreenRecorderAudioEngine> init();

    void didReceiveAudioData(std::shared_ptr<VRLTransportSession> session, shared_const_buffer payload,
                             shared_const_buffer context, short seq, long long uid) override;
    void onNewAudioRecordingData(OXAudioBuffer& buffer) override;
    void onRecvExternalPlaybackbuffer(char* pcm, int bytes) override;
    bool PrepareAudioSession() override;
    void Start() override;
    void Stop() override;
    void setMute(bool muted) override;

    bool isStopped() const { return stopped_.load(); }

private:
    std::atomic<bool> stopped_{false};
};
