#pragma once
// System-audio capture on a PulseAudio desktop. What the machine plays is
// read from the default output's monitor source, so the default output is
// never switched and nothing global is left behind. When the application
// asks for it, a null sink of its own is made for the capture (the
// application plays into it) and unloaded at stop. The microphone, alone or
// mixed in, is the default input, run through echo cancellation (with the
// system audio as reference) and noise suppression.
//
// The capture thread "AudioCaptureC" mixes 20 ms chunks and hands the
// owner exactly 2048 bytes per call. While the debug switch
// "capture_audio_file" is on, each start also writes what the owner gets to
// "capture_audio_<thread id>_<server ms>.pcm" in the data directory.
//
// A sound-server read cannot be cut short, and a stalled server holds it for
// as long as it stalls. So the thread holds everything it uses itself (the
// callbacks behind a gate, its streams, filters and dump), never this
// object: stop closes the gate, waits for a callback in progress, and then
// leaves a thread still in a read to end on its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/ICaptureAudio.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class PulseAudioPort;
class VRLAudioFilterProtocol;

class MacCaptureAudio : public ICaptureAudio {
public:
    static constexpr int kCallbackBytes = 2048;
    static constexpr size_t kRingBytes = 10240;
    static constexpr int kChunkMs = 20;

    // `port` null: the process-wide sound-server port.
    explicit MacCaptureAudio(std::shared_ptr<PulseAudioPort> port = nullptr);
    ~MacCaptureAudio() override;

    bool start() override;
    void stop() override;
    bool running() override { return running_.load(); }
    void setCaptureDevice(const std::vector<std::wstring>&) override {}
    void setCaptureDefault(bool mic) override;
    void setCaptureDefaultAll() override;
    void setOutputFormat(int sample_rate, int channels) override;
    void setOnCapturedCallback(std::function<void(char* data, int bytes)> callback) override;
    void setOnErrorCallback(std::function<void(int code)> callback) override;
    void setOnStartedCallback(std::function<void()> callback) override;
    void setMicMute(bool mute) override;
    void setSpkMute(bool mute) override;

    // Records a null sink of this name, made at start and unloaded at stop,
    // instead of the default output. Empty: the default output. Refuses
    // names other than letters, digits, '_', '-' and '.'.
    bool setCaptureNullSinkForTesting(const std::string& name);
    // The sources the running capture records (for diagnostics and tests).
    std::vector<std::string> devices();

    // Adds src onto dst with 16-bit saturation.
    static void MixInto(int16_t* dst, const int16_t* src, size_t samples);

private:
    struct Device {
        std::string source;
        bool is_render = false;
    };
    // The callbacks and mutes, shared with the capture threads.
    struct Shared;
    // One start's gate and dump, shared with that start's thread.
    class Run;
    bool createDevices(std::vector<Device>& out);
    void releaseNullSink();
    void openDumpIfAsked(Run& run);
    using Filters = std::vector<std::unique_ptr<VRLAudioFilterProtocol>>;
    // The thread's body: it uses only what it is given.
    static void captureLoop(const std::shared_ptr<Run>& run, const std::vector<Device>& devices,
                            const std::shared_ptr<Filters>& filters, int rate);

    std::shared_ptr<PulseAudioPort> port_;
    vrl::Mutex mutex_;
    bool capture_default_ VRL_GUARDED_BY(mutex_) = false;
    bool default_is_mic_ VRL_GUARDED_BY(mutex_) = false;
    bool capture_all_ VRL_GUARDED_BY(mutex_) = false;
    std::string null_sink_name_ VRL_GUARDED_BY(mutex_);
    uint32_t null_sink_module_ VRL_GUARDED_BY(mutex_);
    std::vector<std::string> devices_ VRL_GUARDED_BY(mutex_);
    const std::shared_ptr<Shared> shared_;
    // The running start's; null while stopped.
    std::shared_ptr<Run> run_ VRL_GUARDED_BY(mutex_);
    std::atomic<int> sample_rate_{48000};
    std::atomic<int> channels_{1};
    std::atomic<bool> running_{false};
    VRLThread thread_;
};
