#pragma once
// A capture of what the machine plays (its system audio), the default
// microphone, or both, mixed into one 16-bit mono stream handed out in
// 2048-byte pieces.

#include <functional>
#include <string>
#include <vector>

class ICaptureAudio {
public:
    virtual ~ICaptureAudio() = default;
    virtual void initilize() {}
    virtual void uninitilize() {}
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool running() = 0;
    virtual void setCaptureDevice(const std::vector<std::wstring>& devices) = 0;
    virtual void setCaptureDefault(bool mic) = 0;
    virtual void setCaptureDefaultAll() = 0;
    virtual void setOutputFormat(int sample_rate, int channels) = 0;
    virtual void setOnCapturedCallback(std::function<void(char* data, int bytes)> callback) = 0;
    virtual void setOnErrorCallback(std::function<void(int code)> callback) = 0;
    virtual void setOnStartedCallback(std::function<void()> callback) = 0;
    virtual void setMicMute(bool mute) = 0;
    virtual void setSpkMute(bool mute) = 0;
};
