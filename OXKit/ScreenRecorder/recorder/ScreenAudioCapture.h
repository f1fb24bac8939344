#pragma once
// The system-audio source of a recording or a live push: PCM from the
// system-audio capturer, stamped with the wall clock, to one delegate. When
// the capturer cannot start (none on this machine) or reports error 0, a
// feeder thread delivers 20 ms of silence every 20 ms so that the owner's
// audio keeps its pace.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class ScreenAudioCapturDelegate {
public:
    virtual void onCapturedCallback(const char* pcm, int bytes, int64_t wall_ms) = 0;

protected:
    ~ScreenAudioCapturDelegate() = default;
};

// The system-audio capturer the source wraps (48 kHz 16-bit mono by default).
class ScreenAudioCapturer {
public:
    virtual void setDataCallback(std::function<void(const char*, int)> callback) = 0;
    virtual void setErrorCallback(std::function<void(int)> callback) = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void setCaptureDefault(bool microphone) = 0;
    virtual void setCaptureDefaultAll() = 0;
    virtual void setOutputFormat(int sample_rate, int channels) = 0;
    virtual ~ScreenAudioCapturer() = default;
};

class ScreenAudioCapture {
public:
    // 20 ms of 48 kHz 16-bit mono.
    static constexpr int kSilenceBytes = 1920;
    static constexpr int kSilencePeriodMs = 20;

    explicit ScreenAudioCapture(std::unique_ptr<ScreenAudioCapturer> capturer = nullptr);
    ~ScreenAudioCapture();
    ScreenAudioCapture(const ScreenAudioCapture&) = delete;
    ScreenAudioCapture& operator=(const ScreenAudioCapture&) = delete;

    void setDelegate(std::shared_ptr<ScreenAudioCapturDelegate> delegate);
    void start();
    void stop();
    bool running() const { return running_; }
    void setCaptureDefault(bool microphone);
    void setCaptureDefaultAll();
    void setOutputFormat(int sample_rate, int channels);
    void setCaptureDevice(const std::vector<std::wstring>&) {}

    void onCaptured(const char* pcm, int bytes);
    void onError(int code);

private:
    void startFeeder();
    void silentThread();
    std::shared_ptr<ScreenAudioCapturDelegate> delegate();

    std::unique_ptr<ScreenAudioCapturer> capture_;
    vrl::Mutex mutex_;
    // Wakes the silence feeder early when the source stops.
    std::condition_variable_any wake_;
    std::shared_ptr<ScreenAudioCapturDelegate> delegate_ VRL_GUARDED_BY(mutex_);
    std::atomic<bool> running_{false};
    vrl::Mutex feeder_mutex_;
    VRLThread silent_thread_ VRL_GUARDED_BY(feeder_mutex_);
};

namespace Corbalith {
// A new system-audio source on every call, over the sound server's capture
// of what the machine plays; without a sound server it feeds silence.
std::shared_ptr<ScreenAudioCapture> getScreenAudioCpature();
}  // namespace Corbalith
