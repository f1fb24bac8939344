#pragma once
// The system-audio source's capturer over the capture module's system-audio
// capture (what the machine plays, read from the sound server).

#include <memory>

#include "OXKit/ScreenRecorder/recorder/ScreenAudioCapture.h"
#include "OXKit/ScreenRecorder/screen/ICaptureAudio.h"

class SystemAudioCapturer final : public ScreenAudioCapturer {
public:
    // `capture` null: a new capture of the process-wide sound server.
    explicit SystemAudioCapturer(std::unique_ptr<ICaptureAudio> capture = nullptr);
    ~SystemAudioCapturer() override;

    void setDataCallback(std::function<void(const char*, int)> callback) override;
    void setErrorCallback(std::function<void(int)> callback) override;
    bool start() override;
    void stop() override;
    void setCaptureDefault(bool microphone) override;
    void setCaptureDefaultAll() override;
    void setOutputFormat(int sample_rate, int channels) override;

private:
    std::unique_ptr<ICaptureAudio> capture_;
};
