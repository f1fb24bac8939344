#pragma once
// The sound-server port over libpulse: one context on a threaded main loop.
// It connects on first use and again after the server went away, so a call
// made while no server runs simply fails. Events (default and device-set
// changes) are derived from the server's subscription and handed out through
// a PulseEventFanout; a server change that leaves both defaults as they were
// raises nothing.

#include <memory>
#include <set>
#include <string>

#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLKit/platform/linux/PulseEventFanout.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

class PulseAudioClient final : public PulseAudioPort {
public:
    PulseAudioClient();
    ~PulseAudioClient() override;

    bool listDevices(bool isInput, std::vector<PulseDeviceInfo>& out) override;
    bool defaultDeviceName(bool isInput, std::string& out) override;
    bool getVolume(bool isInput, uint32_t index, float& volume) override;
    bool setVolume(bool isInput, uint32_t index, float volume) override;
    bool getMute(bool isInput, uint32_t index, bool& mute) override;
    bool setMute(bool isInput, uint32_t index, bool mute) override;
    bool loadModule(const std::string& name, const std::string& argument, uint32_t& index) override;
    bool unloadModule(uint32_t index) override;
    bool listModules(std::vector<PulseModuleInfo>& out) override;
    int subscribe(EventHandler handler) override;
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

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::unique_ptr<Shared> shared_;
    PulseEventFanout fanout_;
};
