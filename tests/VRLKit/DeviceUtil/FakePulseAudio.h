/*
 * Keeps an in-memory model of a sound server behind the PulseAudioPort interface: a test fills the
 * public tables, and the overridden calls answer from them. Volume, mute and module load or unload
 * calls add a line to calls before they check the server or the device, so refused calls are
 * logged too; listing, default-name and subscription calls add none. One mutex guards the
 * overridden methods, emit, takeCalls and reset. The public fields can be touched without it, so
 * write them only while no other thread calls in.
 */
#pragma once
// A scripted sound server for the device layer's tests: the test sets the
// sinks, sources and defaults, reads back every call made (in `calls`), and
// raises events by hand. Events reach the handlers on the caller's thread.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VRLKit/platform/linux/PulseAudioPort.h"

namespace vrltest {

class FakePulseAudio final : public PulseAudioPort {
public:
    std::vector<PulseDeviceInfo> sinks, sources;
    std::string defaultSink, defaultSource;
    // Keyed by (isInput, index), because sinks and sources are numbered apart and may share an
    // index. A device with no entry here reads as volume 1.0.
    std::map<std::pair<bool, uint32_t>, float> volumes;
    std::map<std::pair<bool, uint32_t>, bool> mutes;
    std::vector<PulseModuleInfo> modules;
    // When false, the listing, default-name, volume, mute and load calls return false.
    // Subscribing, unsubscribing and unloading a module still work.
    bool serverUp = true;
    std::vector<std::string> calls;

    static PulseDeviceInfo device(uint32_t index, const std::string& name, const std::string& description,
                                  bool monitor = false) {
        PulseDeviceInfo d;
        d.index = index;
        d.name = name;
        d.description = description;
        d.isMonitor = monitor;
        d.channels = 2;
        d.sampleRate = 48000;
        return d;
    }

    bool listDevices(bool isInput, std::vector<PulseDeviceInfo>& out) override {
        std::lock_guard<std::mutex> lock(m_);
        // A server that is down also empties out, so a list left over from an earlier call cannot
        // pass for an answer.
        out = serverUp ? (isInput ? sources : sinks) : std::vector<PulseDeviceInfo>{};
        return serverUp;
    }
    bool defaultDeviceName(bool isInput, std::string& out) override {
        std::lock_guard<std::mutex> lock(m_);
        out = serverUp ? (isInput ? defaultSource : defaultSink) : "";
        return serverUp;
    }
    bool getVolume(bool isInput, uint32_t index, float& v) override {
        std::lock_guard<std::mutex> lock(m_);
        calls.push_back(std::string("getVolume ") + (isInput ? "in " : "out ") + std::to_string(index));
        // On refusal v keeps the caller's value, so the result must be checked before v is used.
        if (!serverUp || !exists(isInput, index)) return false;
        auto it = volumes.find({isInput, index});
        v = it == volumes.end() ? 1.0f : it->second;
        return true;
    }
    bool setVolume(bool isInput, uint32_t index, float v) override {
        std::lock_guard<std::mutex> lock(m_);
        char text[64];
        // The log rounds to two decimals, so 0.5 is matched as "setVolume in 5 0.50", while the
        // table keeps the exact float.
        std::snprintf(text, sizeof text, "setVolume %s %u %.2f", isInput ? "in" : "out", index, v);
        calls.push_back(text);
        if (!serverUp || !exists(isInput, index)) return false;
        volumes[{isInput, index}] = v;
        return true;
    }
    bool getMute(bool isInput, uint32_t index, bool& mute) override {
        std::lock_guard<std::mutex> lock(m_);
        calls.push_back(std::string("getMute ") + (isInput ? "in " : "out ") + std::to_string(index));
        if (!serverUp || !exists(isInput, index)) return false;
        // The lookup creates a false entry when there is none, so a device never muted reads as
        // unmuted.
        mute = mutes[{isInput, index}];
        return true;
    }
    bool setMute(bool isInput, uint32_t index, bool mute) override {
        std::lock_guard<std::mutex> lock(m_);
        calls.push_back(std::string("setMute ") + (isInput ? "in " : "out ") + std::to_string(index) +
                        (mute ? " 1" : " 0"));
        if (!serverUp || !exists(isInput, index)) return false;
        mutes[{isInput, index}] = mute;
        return true;
    }
    bool loadModule(const std::string& name, const std::string& arg, uint32_t& index) override {
        std::lock_guard<std::mutex> lock(m_);
        calls.push_back("loadModule " + name);
        if (!serverUp) return false;
        // Indexes run 100, 101 and on, and an unloaded one is not given out again until reset. A
        // refused load uses none up.
        index = nextModule_++;
        modules.push_back({index, name, arg});
        return true;
    }
    bool unloadModule(uint32_t index) override {
        std::lock_guard<std::mutex> lock(m_);
        calls.push_back("unloadModule " + std::to_string(index));
        for (auto it = modules.begin(); it != modules.end(); ++it) {
            if (it->index == index) {
                modules.erase(it);
                return true;
            }
        }
        return false;
    }
    bool listModules(std::vector<PulseModuleInfo>& out) override {
        std::lock_guard<std::mutex> lock(m_);
        out = modules;
        return serverUp;
    }
    int subscribe(EventHandler h) override {
        std::lock_guard<std::mutex> lock(m_);
        // Tokens start at 1 and go on rising through reset, so 0 is never a valid token and an old
        // one cannot remove a newer handler.
        handlers_[++nextToken_] = std::move(h);
        return nextToken_;
    }
    void unsubscribe(int token) override {
        std::lock_guard<std::mutex> lock(m_);
        handlers_.erase(token);
    }

    // Handlers run from a copy after the lock is released: m_ is not recursive, so a handler that
    // called listDevices under it would deadlock. They run in subscription order, and one
    // unsubscribed during the round is still called from the copy.
    void emit(PulseEvent e) {
        std::map<int, EventHandler> copy;
        {
            std::lock_guard<std::mutex> lock(m_);
            copy = handlers_;
        }
        for (auto& h : copy) h.second(e);
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<std::string> out;
        // Swapping leaves calls empty, so the next take holds only what happened in between.
        out.swap(calls);
        return out;
    }
    // Back to an empty server with nothing recorded; the subscriptions stay,
    // so a process-wide listener made by an earlier test keeps hearing it.
    void reset() {
        std::lock_guard<std::mutex> lock(m_);
        sinks.clear();
        sources.clear();
        defaultSink.clear();
        defaultSource.clear();
        volumes.clear();
        mutes.clear();
        modules.clear();
        serverUp = true;
        calls.clear();
        // Starting again at 100 lets each test expect the same module indexes.
        nextModule_ = kFirstModule;
    }

private:
    // Takes no lock itself: the caller must already hold m_.
    bool exists(bool isInput, uint32_t index) const {
        for (const auto& d : isInput ? sources : sinks) {
            if (d.index == index) return true;
        }
        return false;
    }

    std::mutex m_;
    std::map<int, EventHandler> handlers_;
    int nextToken_ = 0;
    static constexpr uint32_t kFirstModule = 100;
    uint32_t nextModule_ = kFirstModule;
};

}  // namespace vrltest
