#pragma once
// The kit's default microphone and speaker back-end over SDL2: one capture
// and one playback device of mono signed 16-bit PCM at the facade's rate.
// Captured buffers are handed to the facade on a delivery thread; playout is
// pulled from the facade every 20 ms and queued to SDL; a missing, stalled
// or restarting direction is covered with silence so the engine keeps its
// cadence. The devices are reopened when the open device disappears or the
// system default changes; drift between the directions ends in a
// resynchronisation with a restart notice to the engine.

#include <SDL2/SDL_audio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ffmpeg_native/AudioDriftWatch.h"
#include "OXKit/ffmpeg_native/BoundedBlockingQueue.h"
#include "OXKit/ffmpeg_native/PlayoutQueueBound.h"
#include "OXKit/ffmpeg_native/platform/linux/ThreadCreator.h"
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/Audio/Device/VRLDeviceId.h"
#include "VRLKit/Audio/Device/VRLDeviceNotify.h"
#include "VRLKit/Audio/Device/VRLRingBuffer.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/shared_buffer.h"

// Initialises SDL's audio subsystem over the first of SDL's back-ends that
// starts (PulseAudio first); SDL's result (0 on success). SIGINT and SIGTERM
// keep the application's dispositions.
int SDLAudioInit();
// The same with SDL's PulseAudio back-end left out: SDL starts over ALSA,
// whose default device reaches a PulseAudio server through ALSA's pulse
// plugin. A driver the user chose through SDL's own setting still wins.
int SDLAudioInitWithoutPulse();
// The audio driver the user chose through SDL's own setting (the
// SDL_AUDIODRIVER variable, or the application's hint): empty when none;
// SDL takes a comma-separated list of names.
std::string SDLAudioDriverChosen();
// Shuts SDL's audio down.
void SDLAudioUnit();
// SDL_OpenAudioDevice under the process-wide open lock; 0 on failure.
SDL_AudioDeviceID OX_SDL_OpenAudioDevice(const char* name, int iscapture, const SDL_AudioSpec* desired,
                                         SDL_AudioSpec* obtained, int allowedChanges);
// The back-end table, filled.
OXAudioDeviceCImpl getSDLOXAudioDeviceCImpl();

struct record_sample {
    shared_const_buffer data;
    int64_t stampMs = 0;
};

class SDLAudioDevice : public OXAudioDeviceC {
public:
    static constexpr int kCaptureQueueCapacity = 140;
    static constexpr int kPlaybackRingBytes = 286720;
    static constexpr size_t kSilenceBytes = 2048;
    static constexpr size_t kRequestBufferBytes = 38400;
    static constexpr size_t kDeliveryBufferBytes = 12288;
    static constexpr int kSamplesPerBuffer = 1024;
    static constexpr int64_t kRestartSpacingMs = 1500;

    SDLAudioDevice();
    ~SDLAudioDevice();
    SDLAudioDevice(const SDLAudioDevice&) = delete;
    SDLAudioDevice& operator=(const SDLAudioDevice&) = delete;

    static SDLAudioDevice* from(OXAudioDeviceC* record) { return static_cast<SDLAudioDevice*>(record); }

    // The table's destroy entry: stops the silence feeder, waits out a
    // running restart, then deletes.
    static void destroy(SDLAudioDevice* device);

    bool createBoth(int rate);
    bool createOne(int rate, bool isMicrophone);
    bool createMic(int rate, bool waitForBluetooth);
    bool createSpeaker(int rate);
    void closeMic();
    void closeSpeaker();
    // The table's start entry: stores the user pointer, then starts.
    void startEntry(void* user);
    // The table's stop entry. A restart under way ends first or gives up, and
    // no restart asked for before this call starts the device again.
    void stopEntry();
    // The table's restart entry: reopens both directions, and runs them again
    // when the device was started and has not been stopped since. Asked for
    // while a restart or a create is under way, the reopen follows once that
    // one ends, so it opens the devices selected last.
    void restartEntry();
    void quit();
    bool isRunning() const { return running_.load(); }
    bool isRestarting() const { return restarting_.load(); }

    void onCaptured(const uint8_t* bytes, int length);
    void onDeviceRemoved(SDL_AudioDeviceID id, bool isCapture);
    void onDefaultInputChange();
    void onDefaultOutputChange();

    // Observed figures, for tests and diagnostics.
    uint64_t capturedBytes() const { return capturedBytes_.load(); }
    uint64_t playedBytes() const { return playedBytes_.load(); }
    // What each stage of the device path holds, in bytes of 16-bit mono
    // audio (buffers for the capture queue). SDL's queue is as the playback
    // delivery thread last saw it: asking SDL from another thread could meet
    // a device a restart is closing.
    uint32_t sdlQueuedPlayoutBytesForTesting() const { return lastSdlQueued_.load(); }
    size_t playbackRingBytesForTesting();
    size_t captureQueueBuffersForTesting() const { return captureQueue_.size(); }
    // How long the newest captured buffer waited in the capture queue.
    int64_t lastCaptureWaitMsForTesting() const { return lastCaptureWaitMs_.load(); }
    // Playout left out to keep a standing backlog out of SDL's queue.
    uint64_t skippedPlayoutBytesForTesting() const { return skippedPlayoutBytes_.load(); }
    SDL_AudioDeviceID micIdForTesting() const { return micId_.load(); }
    SDL_AudioDeviceID speakerIdForTesting() const { return speakerId_.load(); }

private:
    class device_notify;

    bool openDirection(int rate, bool isMicrophone);
    SDL_AudioDeviceID openPaused(const char* what, const VRLDeviceId& selected, int rate, bool capture,
                                 SDL_AudioSpec& obtained);
    bool createBegin(const char* what);
    void createEnd();
    bool start();
    void stop();
    // Records a reopen asked for by a caller that saw `stopsSeen` stops, and
    // runs the asked reopens unless another thread runs them already; that
    // thread then runs this one too after its current reopen.
    void askRestart(uint64_t stopsSeen);
    // The reopen itself; gives up once a stop came after the `stopsSeen`-th.
    bool restart(uint64_t stopsSeen);
    bool restartCancelled(uint64_t stopsSeen) const { return quit_.load() || stopCount_.load() != stopsSeen; }
    void registerNotification();
    void stopNotify();
    void resync();
    // Closes the capture gate until playout starts, or opens it when no
    // speaker is open.
    void resetPlayoutGate();
    void requestRestart(const char* what, uint64_t stopsSeen);
    // Takes the restart thread out under its lock and joins it outside.
    void joinRestartThread();
    void silentThread();
    void captureCallbackThread();
    void playbackRequestThread();
    void playbackCallbackThread();
    void deliverSample(const record_sample& sample);
    void requestPlayback(size_t bytes, int64_t now);
    std::shared_ptr<VRLDeviceManager> manager() const { return deviceManager.lock(); }

    std::atomic<bool> micOpen_{false};
    std::atomic<bool> speakerOpen_{false};
    std::atomic<bool> running_{false};
    std::atomic<void*> user_{nullptr};
    std::atomic<bool> restarting_{false};
    std::atomic<int32_t> micRate_{0};
    std::atomic<int32_t> speakerRate_{0};
    SDL_AudioSpec micGranted_{};
    SDL_AudioSpec speakerGranted_{};
    std::atomic<SDL_AudioDeviceID> micId_{0};
    std::atomic<SDL_AudioDeviceID> speakerId_{0};
    std::string micUniqueId_;
    std::string speakerUniqueId_;
    std::shared_ptr<device_notify> notify_;

    std::atomic<int64_t> firstCaptureMs_{0};
    std::atomic<int64_t> firstRequestMs_{0};
    std::atomic<int64_t> lastCaptureMs_{0};
    std::atomic<int64_t> lastRequestMs_{0};
    std::atomic<int64_t> lastSdlCallbackMs_{0};
    std::atomic<int64_t> lastRestartDecisionMs_{0};
    std::atomic<uint64_t> capturedBytes_{0};
    std::atomic<uint64_t> playedBytes_{0};
    std::atomic<uint64_t> skippedPlayoutBytes_{0};
    std::atomic<int64_t> lastCaptureWaitMs_{0};
    std::atomic<uint32_t> lastSdlQueued_{0};
    // The playback delivery thread's own; start and resynchronisation ask
    // for its reset through the flag.
    PlayoutQueueBound queueBound_;
    std::atomic<bool> boundReset_{true};

    std::atomic<bool> quit_{false};
    VRLThread silentThread_;
    std::atomic<bool> micStop_{false};
    std::atomic<bool> speakerStop_{false};
    std::atomic<bool> speakerPulling_{false};  // the playback request thread runs

    BoundedBlockingQueue<record_sample> captureQueue_{kCaptureQueueCapacity};
    // The playback ring: request thread in, delivery thread out.
    vrl::Mutex ringMutex_;
    VRLRingBuffer playbackRing_ VRL_GUARDED_BY(ringMutex_){kPlaybackRingBytes};

    // Raised in priority: they carry the call's sound and must keep up
    // with SDL's periods on a busy machine.
    ThreadCreator captureThread_;
    ThreadCreator requestThread_;
    ThreadCreator deliveryThread_;
    vrl::Mutex restartThreadMutex_;
    VRLThread restartThread_ VRL_GUARDED_BY(restartThreadMutex_);
    // Reopens asked for and not begun yet: a device selection stored while
    // a reopen already read the previous one needs a reopen of its own.
    vrl::Mutex askMutex_;
    bool restartAsked_ VRL_GUARDED_BY(askMutex_) = false;
    uint64_t askedStops_ VRL_GUARDED_BY(askMutex_) = 0;  // stops seen by the latest ask
    bool askRunner_ VRL_GUARDED_BY(askMutex_) = false;   // a thread runs the asked reopens
    // Start, stop and restart change the running state one at a time: a stop
    // never joins threads a restart is replacing.
    vrl::Mutex lifecycleMutex_;
    bool started_ VRL_GUARDED_BY(lifecycleMutex_) = false;  // between a start and a stop entry
    // Stop entries so far, counted before they wait for the lifecycle lock,
    // so a restart asked for earlier sees them at its next step.
    std::atomic<uint64_t> stopCount_{0};

    std::atomic<bool> playoutStarted_{false};
    // The drift window: capture delivery thread and resync.
    vrl::Mutex driftMutex_;
    AudioDriftWatch drift_ VRL_GUARDED_BY(driftMutex_);
    std::atomic<uint32_t> fakeSilence_{0};
    std::atomic<uint32_t> playSilence_{0};

    std::vector<uint8_t> silence_;
    std::vector<uint8_t> requestBuffer_;
    std::vector<uint8_t> deliveryBuffer_;
};
