#pragma once
// The sound-server port over libpulse: one context on a threaded main loop.
// It connects on first use and again after the server went away, so a call
// made while no server runs simply fails. Events (default and device-set
// changes, and any change of a source that is not a monitor) are derived from
// the server's subscription and handed out through a PulseEventFanout; a
// server change that leaves both defaults as they were raises nothing.

#include <memory>
#include <set>
#include <string>

#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLKit/platform/linux/PulseEventFanout.h"
#include "VRLSdwan/Utils/VRLMutex.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

class PulseAudioClient final : public PulseAudioPort {
public:
    PulseAudioClient();
    ~PulseAudioClient() override;

    bool listDevices(bool isInput, std::vector<PulseDeviceInfo>& out) override VRL_EXCLUDES(calls_);
    bool defaultDeviceName(bool isInput, std::string& out) override VRL_EXCLUDES(calls_);
    bool getVolume(bool isInput, uint32_t index, float& volume) override VRL_EXCLUDES(calls_);
    bool setVolume(bool isInput, uint32_t index, float volume) override VRL_EXCLUDES(calls_);
    bool getMute(bool isInput, uint32_t index, bool& mute) override VRL_EXCLUDES(calls_);
    bool setMute(bool isInput, uint32_t index, bool mute) override VRL_EXCLUDES(calls_);
    bool loadModule(const std::string& name, const std::string& argument, uint32_t& index) override VRL_EXCLUDES(calls_);
    bool unloadModule(uint32_t index) override VRL_EXCLUDES(calls_);
    bool listModules(std::vector<PulseModuleInfo>& out) override VRL_EXCLUDES(calls_);
    int subscribe(EventHandler handler) override VRL_EXCLUDES(calls_);
    void unsubscribe(int token) override;

    // Loop-thread callbacks (public for the C trampolines only).
    struct Shared;

private:
    // Called with the loop locked: connects when not connected.
    bool ensureConnectedLocked();
    void dropContextLocked();
    // Waits (loop locked) until `op` is done or the context fails.
    bool awaitLocked(pa_operation* op);
    // One sink's or source's volume and mute into the shared answer.
    bool readVolumeLocked(bool isInput, uint32_t index);

    // One call at a time: see LoopLock.
    vrl::Mutex calls_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::unique_ptr<Shared> shared_;
    PulseEventFanout fanout_;
};
