#pragma once
// Microphone and speaker back-end of the device table over the device
// module facade. It turns stereo capture into mono and hands it to the
// record's callbacks on a serial queue of its own, answers playout requests,
// keeps the engine fed with 10 ms of silence while a direction is missing,
// and restarts the devices when the defaults or the device lists change,
// when capture callbacks come late too often, and when callbacks stop for
// three seconds. Every call into the module runs on one process-wide queue.
//
// Time is the kit clock: waits and watchdogs follow KitClock, so tests drive
// them with manual time.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>

#include "VRLExternal/webrtc/OXAudioDeviceModule.h"
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLSdwan/Utils/VRLThread.h"

class VRLDispatch;
class OXADMDevice;

// Forwards device changes to its owner while the owner lives.
class ADMDeviceNotify final : public VRLDeviceNotify, public std::enable_shared_from_this<VRLDeviceNotify> {
public:
    explicit ADMDeviceNotify(OXADMDevice* owner) : owner_(owner) {}
    void onDefaultInputChange() override;
    void onDefaultOutputChange() override;
    void onCameraChanged() override {}
    void onAudioInputChanged() override;
    void onAudioOutputChanged() override;

    void clearOwner();
    void registerNotification(const std::shared_ptr<VRLDeviceManager>& manager);
    void stopNotify(const std::shared_ptr<VRLDeviceManager>& manager);

private:
    template <class Fn>
    void withOwner(Fn fn);
    std::mutex m_;
    OXADMDevice* owner_;
};

class OXADMDevice : public Corbalith::AudioTransport, public OXAudioDeviceC {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr size_t kSilenceBytes = 960;  // 10 ms of mono 16-bit at 48 kHz
    static constexpr int64_t kSilencePeriodMs = 10;
    static constexpr int64_t kStallMs = 3000;
    static constexpr int64_t kSlowCallbackMs = 41;
    static constexpr int64_t kLateCallbackMs = 21;
    static constexpr int64_t kSlowWindowMs = 5000;
    static constexpr uint64_t kSlowCallbacksForRestart = 11;
    static constexpr int64_t kSlowRestartBackoffMs = 60000;
    static constexpr int64_t kDeviceChangeDebounceMs = 1500;
    static constexpr int64_t kReselectWaitMs = 500;
    static constexpr int64_t kBluetoothWaitMs = 3000;
    // A restart cut short by quit ends well within this; the restart uses
    // this device, so a later end is warned about and still waited for.
    static constexpr std::chrono::milliseconds kRestartJoinWait{10000};

    OXADMDevice();
    ~OXADMDevice() override;
    OXADMDevice(const OXADMDevice&) = delete;
    OXADMDevice& operator=(const OXADMDevice&) = delete;

    static OXADMDevice* fromRecord(OXAudioDeviceC* record) { return static_cast<OXADMDevice*>(record); }
    // The process-wide queue every module call runs on.
    static VRLDispatch& dispatch();

    // Table slots (record = this).
    bool createDevice(int rate);
    bool createDevice2(int rate, bool isInput);
    void startSlot(void* userPointer);
    void stopSlot();
    void restartSlot();
    bool isRunning() const { return running; }
    // Ends the silence feeder and waits for every restart; then deletable.
    void quitAndWait();

    // Operations.
    bool start();
    void stop();
    bool restart();
    bool isRestarting() const { return restarting; }
    void clear();
    bool isInputChanged();
    bool isOutputChanged();
    int16_t getRecordDeviceIndex(const VRLDeviceId& id);
    int16_t getPlayoutDeviceIndex(const VRLDeviceId& id);
    void onDefaultInputChange();
    void onDefaultOutputChange();
    void onAudioInputChanged();
    void onAudioOutputChanged();

    // Transport (the module's capture and playout threads).
    int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples, size_t nBytesPerSample,
                                    size_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                    int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                    uint32_t& newMicLevel) override;
    int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels, uint32_t samplesPerSec,
                             void* audioSamples, size_t& nSamplesOut, int64_t* elapsedTimeMs,
                             int64_t* ntpTimeMs) override;
    void PullRenderData(int bitsPerSample, int sampleRate, size_t numberOfChannels, size_t numberOfFrames,
                        void* audioData, int64_t* elapsedTimeMs, int64_t* ntpTimeMs) override;

    // Read-outs for tests.
    bool inputIsCreated() const { return inputCreated; }
    bool outputIsCreated() const { return outputCreated; }
    uint64_t recordBytes() const { return totalRecordBytes; }

private:
    void initADM();
    void terminateADM();
    bool openDirection(int rate, bool isInput);
    bool createMic(int rate, bool waitForBluetooth);
    bool createSpeaker(int rate);
    void silenceLoop(int64_t firstTickSteadyMs);
    // Starts restart() on the device's restart thread unless one is at work.
    void spawnRestart();
    // Waits `ms` of kit time; false when quitting cut it short.
    bool sleepKitMs(int64_t ms);
    bool sleepUntilKit(int64_t untilSteadyMs);
    // Runs fn on the back-end's queue and waits for it.
    void onQueue(const std::function<void()>& fn);
    std::shared_ptr<VRLDeviceManager> manager() const;
    static int64_t now();

    std::atomic<bool> inputCreated{false};
    std::atomic<bool> outputCreated{false};
    std::atomic<bool> running{false};
    std::atomic<void*> user{nullptr};
    std::atomic<bool> restarting{false};
    std::atomic<bool> quit{false};
    std::unique_ptr<Corbalith::OXAudioDeviceModule> module;
    VRLThread silenceThread_;
    std::atomic<int> micSampleRate{kSampleRate};
    std::atomic<int> speakerSampleRate{kSampleRate};
    std::atomic<int64_t> lastOutputNotifyTime{0};
    std::atomic<int64_t> lastInputNotifyTime{0};
    std::atomic<uint64_t> totalRecordBytes{0};
    std::atomic<uint64_t> totalPlayoutBytes{0};
    std::atomic<int64_t> lastDeviceChangeTime{0};
    std::shared_ptr<ADMDeviceNotify> notify;
    std::atomic<int64_t> slowWindowStart{0};
    std::atomic<uint64_t> slowCallbackCount{0};
    mutable std::mutex idsMutex_;
    std::string openedMicId;
    std::string openedSpeakerId;

    // Scratch that silent playout requests fill; one per device, as the
    // silence threads of several devices run at once.
    std::array<uint8_t, kSilenceBytes> silentPlayout_{};
    // Restarts the device asks for itself (watchdogs, device changes); owned
    // here and joined in quitAndWait. Guarded by quitMutex_.
    VRLThread restartThread_;
    std::mutex quitMutex_;
    std::condition_variable quitCv_;
};
