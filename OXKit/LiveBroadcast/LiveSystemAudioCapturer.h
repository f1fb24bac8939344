#pragma once
// The machine's system-audio capture (what it plays, the default microphone
// or both) as the capturer a live push's system-audio source wraps.

#include <memory>

#include "OXKit/ScreenRecorder/recorder/ScreenAudioCapture.h"
#include "OXKit/ScreenRecorder/screen/ICaptureAudio.h"

class LiveSystemAudioCapturer final : public ScreenAudioCapturer {
public:
    explicit LiveSystemAudioCapturer(std::unique_ptr<ICaptureAudio> capture);
    ~LiveSystemAudioCapturer() override;

    void setDataCallback(std::function<void(const char*, int)> callback) override;
    void setErrorCallback(std::function<void(int)> callback) override;
    bool start() override { return capture_->start(); }
    void stop() override { capture_->stop(); }
    void setCaptureDefault(bool microphone) override { capture_->setCaptureDefault(microphone); }
    void setCaptureDefaultAll() override { capture_->setCaptureDefaultAll(); }
    void setOutputFormat(int sample_rate, int channels) override { capture_->setOutputFormat(sample_rate, channels); }

    // A system-audio source over the sound server's capture.
    static std::shared_ptr<ScreenAudioCapture> makeSource();

private:
    std::unique_ptr<ICaptureAudio> capture_;
};
