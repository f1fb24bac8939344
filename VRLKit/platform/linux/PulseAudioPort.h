#pragma once
// What the device layer asks of the sound server: the sinks (speakers) and
// sources (microphones), the defaults, volume and mute, server modules, and
// change events. The production form speaks libpulse (PulseAudioClient);
// tests install a scripted one. Every call is synchronous and may come from
// any thread; a server that is absent or gone makes each call return false.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct PulseDeviceInfo {
    uint32_t index = 0;
    std::string name;         // the server's stable name of the sink or source
    std::string description;  // what a person is shown
    bool isMonitor = false;   // a source that records a sink's output
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    bool isBluetooth = false;
    bool running = false;  // some stream plays to (records from) it
    uint32_t ownerModule = UINT32_MAX;
    std::string activePort;  // the port in use (microphone, line input); empty when it has none
};

struct PulseModuleInfo {
    uint32_t index = 0;
    std::string name;
    std::string argument;
};

enum class PulseEvent {
    defaultInputChanged,
    defaultOutputChanged,
    inputListChanged,   // a source other than a monitor came or went
    outputListChanged,  // a sink came or went
    inputChanged,       // a source other than a monitor changed (port, volume, mute or state)
};

class PulseAudioPort {
public:
    static constexpr uint32_t kInvalidIndex = UINT32_MAX;

    virtual ~PulseAudioPort() = default;

    // Sources (isInput) or sinks in the server's order, monitors included.
    virtual bool listDevices(bool isInput, std::vector<PulseDeviceInfo>& out) = 0;
    // The name of the default source (sink); empty when the server has none.
    virtual bool defaultDeviceName(bool isInput, std::string& out) = 0;
    // Volume is the channel average, 1.0 the server's normal level.
    virtual bool getVolume(bool isInput, uint32_t index, float& volume) = 0;
    virtual bool setVolume(bool isInput, uint32_t index, float volume) = 0;
    virtual bool getMute(bool isInput, uint32_t index, bool& mute) = 0;
    virtual bool setMute(bool isInput, uint32_t index, bool mute) = 0;
    virtual bool loadModule(const std::string& name, const std::string& argument, uint32_t& index) = 0;
    virtual bool unloadModule(uint32_t index) = 0;
    virtual bool listModules(std::vector<PulseModuleInfo>& out) = 0;

    // Change events, delivered on a thread of the port (never while a call
    // above is waiting on the server). unsubscribe waits until a handler that
    // is running returns, so the handler's owner may go right after it.
    using EventHandler = std::function<void(PulseEvent)>;
    virtual int subscribe(EventHandler handler) = 0;
    virtual void unsubscribe(int token) = 0;

    // The process-wide port: the libpulse client, made on first use, unless
    // a test installed another (an empty pointer puts the client back).
    static std::shared_ptr<PulseAudioPort> shared();
    static void installSharedForTesting(std::shared_ptr<PulseAudioPort> port);
};
