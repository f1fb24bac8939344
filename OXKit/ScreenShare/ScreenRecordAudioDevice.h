#pragma once
// The audio back-end of the screen-share participant: its "microphone" is
// what the machine plays (the system-audio capturer), and it plays nothing.
// It is reached through the plain back-end table that
// getScreenRecordAudioDeviceCImpl returns, installed only into the
// screen-share audio engine, never process-wide.
//
// Threads: the capturer calls back on its own threads; the silence thread
// "RecordAudioSilent" runs for the device's whole life. It covers the input
// with 2048-byte silent buffers while capture is quiet, and asks the engine
// to rebuild its echo canceller when the captured audio drifts too far from
// the echo reference. Real and silent deliveries are serialised by the
// delivery mutex; the silence thread skips a pass rather than wait for it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "OXKit/ScreenRecorder/screen/ICaptureAudio.h"
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

// Bytes handed to the screen-share engine as captured audio (silence
// included), and bytes of the main client's playout received as echo
// reference. A new device sets both to zero.
extern std::atomic<uint64_t> sum_capture_bytes;
extern std::atomic<uint64_t> sum_render_bytes;

class ScreenRecordAudioDevice : public OXAudioDeviceC {
public:
    using CapturerFactory = std::function<std::unique_ptr<ICaptureAudio>()>;

    static constexpr int kSilenceBytes = 2048;
    static constexpr int kSilencePeriodMs = 20;
    // Capture quiet for longer than this is covered with silence.
    static constexpr int64_t kQuietBeforeSilenceMs = 40;
    // Capture ahead of (or behind) the echo reference by more than this
    // rebuilds the engine's echo canceller.
    static constexpr int kMaxDriftMs = 300;
    static constexpr int kCounterLogPasses = 500;
    static constexpr int64_t kSlowCallbackMs = 1000;

    // `factory` empty: the system-audio capturer of this machine.
    explicit ScreenRecordAudioDevice(CapturerFactory factory = {});
    virtual ~ScreenRecordAudioDevice();
    ScreenRecordAudioDevice(const ScreenRecordAudioDevice&) = delete;
    ScreenRecordAudioDevice& operator=(const ScreenRecordAudioDevice&) = delete;

    // Opens the input when `isMicrophone` and it is not open yet; always true.
    bool openDevice(int rate, bool isMicrophone, const char* deviceId);
    void openInputDev(int rate);
    void start(void* user);
    void stop();
    // Below 1 the capture is not started.
    void setVolume(int volume) { volume_.store(volume); }
    bool isRunning() const { return running_.load(); }
    bool inputOpenedForTesting() const { return inputOpened_.load(); }

    // The capturer's callbacks.
    void onCapturedBuffer(char* data, int bytes);
    void onError(int code);
    void onStarted();

    // Process-wide capturer factory for devices the table makes (tests
    // install a scripted one); empty restores the machine's capturer.
    static void setTableCapturerFactoryForTesting(CapturerFactory factory);
    static CapturerFactory tableCapturerFactory();

private:
    void silenceLoop();
    // Hands one buffer to the engine and counts it.
    void deliverLocked(const char* data, int bytes) VRL_REQUIRES(deliveryMutex_);
    void notifyRestart();

    CapturerFactory factory_;
    std::atomic<bool> running_{false};
    std::atomic<void*> user_{nullptr};
    std::atomic<bool> inputOpened_{false};
    // Made on the first open, released with the device; the capturer's own
    // threads end in its stop, so it is only replaced while none runs.
    std::unique_ptr<ICaptureAudio> capturer_;
    std::atomic<int64_t> lastCaptureMs_{0};
    std::atomic<int> volume_{0};
    vrl::Mutex deliveryMutex_;
    vrl::Mutex quitMutex_;
    bool quit_ VRL_GUARDED_BY(quitMutex_) = false;
    std::condition_variable_any quitWake_;
    VRLThread silenceThread_;
};

// The back-end table of the screen-share participant (one process-wide table).
const OXAudioDeviceCImpl* getScreenRecordAudioDeviceCImpl();
