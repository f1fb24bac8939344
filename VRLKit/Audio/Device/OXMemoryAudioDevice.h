#pragma once
// A back-end of the device table that captures from and plays into memory,
// paced by KitClock: every frame period (10 ms) of kit time its worker
// delivers one captured buffer and asks for one playout buffer. With the
// clock under manual control a test moves time forward and the device
// follows; with the real clock it runs in real time.
//
// A test prepares an OXMemoryAudioScript (capture PCM, formats, failures),
// hands it over with setNextScriptForTesting, builds the facade over
// getMemoryOXAudioDeviceCImplForTesting() and reads the results from the same script.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

struct OXMemoryAudioScript {
    static constexpr int kFrameMs = 10;

    // ---- set by the test before the device is created -------------------
    int captureChannels = 1;
    int playoutChannels = 1;
    // Interleaved capture PCM; after it runs out the device captures zeros
    // (or starts again with loopCapture).
    std::vector<int16_t> capture;
    bool loopCapture = false;
    int32_t captureDelayMs = -1;
    bool failCreate = false;  // Create and Create_2 answer false
    // Which directions Create opens; Create_2 opens the one it is given.
    bool openMicrophone = true;
    bool openSpeaker = true;

    // Wall ms at which the first device start began its first period: capture
    // sample i was taken, and playout sample i played, at this time + i /
    // (rate / 1000). A restart keeps the first start's value.
    std::atomic<int64_t> startWallMs{0};

    // ---- results, written by the device's threads -------------------------
    struct Results {
        std::vector<int16_t> played;  // every playout frame, unfilled parts as zeros
        uint64_t captureFrames = 0;
        uint64_t playoutRequests = 0;
        uint64_t playoutBytesFilled = 0;
        int restarts = 0;
        int stops = 0;  // stops of a running device
        int createdRate = 0;
        // The most worker threads that ever delivered at once (one, unless a
        // stopped worker ran on).
        int mostWorkersAtOnce = 0;
    };

    // Waits (real time) until `pred(results)` holds; pred runs under the mutex.
    template <class Pred>
    bool waitFor(Pred pred, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        vrl::UniqueLock l(mutex);
        while (!pred(static_cast<const Results&>(results))) {
            if (changed.wait_until(l, deadline) == std::cv_status::timeout) return pred(static_cast<const Results&>(results));
        }
        return true;
    }
    // A copy of the results as they stand.
    Results snapshot() const {
        vrl::LockGuard l(mutex);
        return results;
    }

    mutable vrl::Mutex mutex;
    std::condition_variable_any changed;
    Results results VRL_GUARDED_BY(mutex);
};

class OXMemoryAudioDevice : public OXAudioDeviceC {
public:
    explicit OXMemoryAudioDevice(std::shared_ptr<OXMemoryAudioScript> script);
    ~OXMemoryAudioDevice();
    OXMemoryAudioDevice(const OXMemoryAudioDevice&) = delete;
    OXMemoryAudioDevice& operator=(const OXMemoryAudioDevice&) = delete;

    // The next device the table creates uses `script` (else a fresh default one).
    static void setNextScriptForTesting(std::shared_ptr<OXMemoryAudioScript> script);
    // Process-wide volumes of the back-end (its volume slots take no record).
    static void setVolumesForTesting(int32_t microphone, int32_t speaker);

    bool open(int sampleRate, bool microphone, bool speaker);
    void start(void* user);
    void stop();
    void restart(void* user) VRL_EXCLUDES(restartMutex_);
    bool running() const;

    const std::shared_ptr<OXMemoryAudioScript>& script() const { return script_; }

private:
    void run(uint64_t generation, vrl::KitClock::time_point firstFrame);
    void deliverCapture(void* user, int rate, int64_t nowWallMs);
    void requestPlayout(void* user, int rate, int64_t nowWallMs);

    const std::shared_ptr<OXMemoryAudioScript> script_;
    mutable vrl::Mutex mutex_;
    std::condition_variable_any wake_;
    VRLThread worker_ VRL_GUARDED_BY(mutex_);
    // A worker runs while the generation it was started in is current;
    // every start and stop begins a new one, so a stop ends its worker even
    // when another start follows at once.
    uint64_t generation_ VRL_GUARDED_BY(mutex_) = 0;
    int workers_ VRL_GUARDED_BY(mutex_) = 0;
    // A restart's stop and start are one step against other restarts.
    vrl::Mutex restartMutex_;
    bool running_ VRL_GUARDED_BY(mutex_) = false;
    void* user_ VRL_GUARDED_BY(mutex_) = nullptr;
    int rate_ VRL_GUARDED_BY(mutex_) = 0;
    bool micOpen_ VRL_GUARDED_BY(mutex_) = false;
    bool speakerOpen_ VRL_GUARDED_BY(mutex_) = false;
    // The worker's own: one worker delivers at a time.
    size_t capturePos_ = 0;
    std::vector<int16_t> frame_;
};

// The memory back-end's table.
OXAudioDeviceCImpl* getMemoryOXAudioDeviceCImplForTesting();
