/*
 * Answers device queries and changes volume or mute by asking the shared PulseAudioPort afresh on
 * each call, so no device list is cached here. Text ids are first resolved to an index, and the
 * numeric functions then find the entry with that index in the list of the given direction. The
 * only state kept is a mutex-guarded set of module indexes: creating a multi-output device adds to
 * it, and destroying or cleaning up consults it before unloading and erases from it afterwards.
 * Failures come back as false, zero, an empty string or kNoAudioDevice.
 */
#include "VRLKit/platform/linux/AudioDeviceFunctions.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLMutex.h"

const char* const default_audio_device_id = "vrlkit-99";

namespace {

constexpr const char* kPluginSinkName = "OXAudioPlugin2";
constexpr const char* kMultiOutputPrefix = "OXMDevice";
constexpr const char* kCombineModule = "module-combine-sink";
// Marks a module as the kit's, with the loading process's id after it.
constexpr const char* kOwnerMark = "vrlkit.owner_pid=";
// Matched as substrings of the device name, so a name with a prefix or suffix around one of these
// is hidden too.
constexpr const char* kHiddenNames[] = {"VRLkitAggregateDevice", "VRLkitMultioutputDevice"};
constexpr int64_t kMicrosPerSecond = 1000000;

// Module indexes this process loaded.
struct OwnedModules {
    vrl::Mutex mutex;
    std::set<uint32_t> indexes VRL_GUARDED_BY(mutex);
};
// Built on first use, which C++ makes thread-safe, so no static initialisation order matters.
OwnedModules& owned() {
    static OwnedModules o;
    return o;
}

std::shared_ptr<PulseAudioPort> port() { return PulseAudioPort::shared(); }

// Fills `out` only on a match. kNoAudioDevice is turned away before the server is asked, since it
// stands for no device.
bool findDevice(bool isInput, AudioObjectID device, PulseDeviceInfo& out) {
    std::vector<PulseDeviceInfo> list;
    if (device == kNoAudioDevice || !port()->listDevices(isInput, list)) return false;
    for (auto& d : list) {
        if (d.index == device) {
            out = std::move(d);
            return true;
        }
    }
    return false;
}

// The owner process recorded in a module's argument, 0 when none.
long ownerOf(const std::string& argument) {
    const auto at = argument.find(kOwnerMark);
    if (at == std::string::npos) return 0;
    // Parsing starts right after the mark and stops at the first non-digit:
    // "sink_properties=vrlkit.owner_pid=4321" gives 4321, while a mark with no number after it
    // gives 0.
    const char* digits = argument.c_str() + at + std::char_traits<char>::length(kOwnerMark);
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    return end == digits ? 0 : pid;
}

// Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but
// belongs to another user. The pid > 0 test matters because kill treats zero and negative values
// as process groups.
bool processAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

AudioObjectID audiounit_resolve_device_text(const std::string& id, bool isInput) {
    if (id == default_audio_device_id) return audiounit_get_default_device_id(isInput);
    const char* text = id.c_str();
    char* end = nullptr;
    // strtoull reports overflow only through errno and never resets it, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    // Base 0 picks the base from the prefix: "16" gives 16, "0x10" gives 16 and "010" gives 8. The
    // upper bound also refuses 4294967295, which is kNoAudioDevice itself.
    const unsigned long long value = std::strtoull(text, &end, 0);
    // Nothing read, a sign, or a number no index can be.
    if (end == text || text[0] == '-' || text[0] == '+' || errno == ERANGE || value >= kNoAudioDevice) {
        return kNoAudioDevice;
    }
    return static_cast<AudioObjectID>(value);
}

std::string audiounit_get_device_friendname(AudioObjectID device, bool isInput) {
    PulseDeviceInfo d;
    return findDevice(isInput, device, d) ? d.description : std::string();
}

std::string audiounit_get_device_uid(AudioObjectID device, bool isInput) {
    PulseDeviceInfo d;
    return findDevice(isInput, device, d) ? d.name : std::string();
}

// Inverse of audiounit_get_device_uid: the match is on the exact name within one direction, and an
// empty uid matches nothing.
AudioObjectID audiounit_get_device_id(const std::string& uid, bool isInput) {
    std::vector<PulseDeviceInfo> list;
    if (uid.empty() || !port()->listDevices(isInput, list)) return kNoAudioDevice;
    for (const auto& d : list) {
        if (d.name == uid) return d.index;
    }
    return kNoAudioDevice;
}

// The port reports the default by name, so a second lookup turns it into an index. A default that
// is missing from the device list gives kNoAudioDevice.
AudioObjectID audiounit_get_default_device_id(bool isInput) {
    std::string name;
    if (!port()->defaultDeviceName(isInput, name) || name.empty()) return kNoAudioDevice;
    return audiounit_get_device_id(name, isInput);
}

bool audiounit_set_default_device_id(bool isInput, AudioObjectID device) {
    VRL_LOGW("the system default %s stays as it is (asked for %u)", isInput ? "input" : "output", device);
    return false;
}

AudioObjectID audiounit_check_plugin() { return audiounit_get_device_id(kPluginSinkName, false); }

// Zero means either idle or not found; only the second case is logged.
uint32_t audiounit_check_device_using(AudioObjectID device, bool isInput) {
    PulseDeviceInfo d;
    if (!findDevice(isInput, device, d)) {
        VRL_LOGE("device %u (%s) not found", device, isInput ? "input" : "output");
        return 0;
    }
    return d.running ? 1u : 0u;
}

bool audiounit_set_volume(AudioObjectID device, float volume, bool isInput) {
    if (device == kNoAudioDevice) return false;
    if (!port()->setVolume(isInput, device, volume)) {
        VRL_LOGE("set volume of %u failed\n", device);
        return false;
    }
    return true;
}

// A result of 0.0 can be a real zero volume or a failed read, so callers cannot tell the two apart
// by value.
float audiounit_get_volume(AudioObjectID device, bool isInput) {
    float v = 0.0f;
    if (device == kNoAudioDevice) return 0.0f;
    if (!port()->getVolume(isInput, device, v)) {
        VRL_LOGE("get volume of %u failed\n", device);
        return 0.0f;
    }
    return v;
}

// The id is resolved on every call, so the follow-default id acts on whichever device is the
// default at that moment.
bool audiounit_set_volume(const std::string& id, float volume, bool isInput) {
    const AudioObjectID device = audiounit_resolve_device_text(id, isInput);
    return device != kNoAudioDevice && audiounit_set_volume(device, volume, isInput);
}

float audiounit_get_volume(const std::string& id, bool isInput) {
    const AudioObjectID device = audiounit_resolve_device_text(id, isInput);
    return device == kNoAudioDevice ? 0.0f : audiounit_get_volume(device, isInput);
}

bool audiounit_set_mute(const std::string& id, bool mute, bool isInput) {
    const AudioObjectID device = audiounit_resolve_device_text(id, isInput);
    if (device == kNoAudioDevice) return false;
    if (!port()->setMute(isInput, device, mute)) {
        VRL_LOGE("set mute of %u failed\n", device);
        return false;
    }
    return true;
}

// False covers an unmuted device as well as an unresolved id or a failed read.
bool audiounit_get_mute(const std::string& id, bool isInput) {
    const AudioObjectID device = audiounit_resolve_device_text(id, isInput);
    if (device == kNoAudioDevice) return false;
    bool mute = false;
    if (!port()->getMute(isInput, device, mute)) {
        VRL_LOGE("get mute of %u failed\n", device);
        return false;
    }
    return mute;
}

std::vector<AudioObjectID> audiounit_get_sub_devices(AudioObjectID device) {
    if (device == kNoAudioDevice) return {};
    return {device};
}

std::vector<AudioObjectID> audiounit_get_devices_of_type(bool isInput) {
    std::vector<PulseDeviceInfo> list;
    std::vector<AudioObjectID> out;
    if (!port()->listDevices(isInput, list)) return out;
    for (const auto& d : list) {
        // Monitor sources replay what a sink plays and are not microphones; a device without
        // channels cannot carry sound.
        if (d.isMonitor || d.channels == 0) continue;
        const bool hidden = std::any_of(std::begin(kHiddenNames), std::end(kHiddenNames),
                                        [&](const char* h) { return d.name.find(h) != std::string::npos; });
        if (!hidden) out.push_back(d.index);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool audiounit_create_aggregate_device(AudioObjectID master, AudioObjectID slave, AudioObjectID* plugin,
                                       AudioObjectID* aggregate, bool stacked) {
    // Only the stacked form, where the same sound goes to both devices, maps to a combine sink.
    if (stacked) return audiounit_create_multioutput_device(master, slave, plugin, aggregate);
    VRL_LOGE("Failed to create blank aggregate device\n");
    return false;
}

bool audiounit_create_multioutput_device(AudioObjectID master, AudioObjectID slave, AudioObjectID* plugin,
                                         AudioObjectID* aggregate) {
    if (plugin == nullptr || aggregate == nullptr) return false;
    // Both indexes are looked up as outputs; an unknown one yields an empty name, which the check
    // below refuses.
    const std::string masterName = audiounit_get_device_uid(master, false);
    const std::string slaveName = audiounit_get_device_uid(slave, false);
    // Sink names are the server's own tokens; refuse anything that could
    // split the module argument.
    auto plain = [](const std::string& s) {
        // A space would start a new module argument and a comma a further slave, so only these
        // characters pass.
        return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
        });
    };
    if (!plain(masterName) || !plain(slaveName)) {
        VRL_LOGE("Failed to set aggregate sub-device list\n");
        return false;
    }
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    // Microseconds since the epoch keep sink names apart: 1 s and 5 us give 1000005, hence
    // "OXMDevice_f4245". Prefix, underscore, at most 16 hex digits and the terminator fit easily
    // in the buffer.
    const unsigned long long stamp =
        static_cast<unsigned long long>(tv.tv_sec) * kMicrosPerSecond + static_cast<unsigned long long>(tv.tv_usec);
    char sinkName[64];
    std::snprintf(sinkName, sizeof sinkName, "%s_%llx", kMultiOutputPrefix, stamp);
    VRL_LOGI("Add devices master %u and slave %u into aggregate device %s\n", master, slave, sinkName);
    // The owner mark carries this process's id, which lets a later run recognise the module once
    // this process has ended.
    const std::string argument = std::string("sink_name=") + sinkName + " slaves=" + masterName + "," + slaveName +
                                 " sink_properties=" + kOwnerMark + std::to_string(::getpid());
    uint32_t module = PulseAudioPort::kInvalidIndex;
    if (!port()->loadModule(kCombineModule, argument, module)) {
        VRL_LOGE("Failed to create blank aggregate device\n");
        return false;
    }
    {
        // Recorded only after a successful load; without the entry,
        // audiounit_destroy_aggregate_device would refuse this module.
        vrl::LockGuard lock(owned().mutex);
        owned().indexes.insert(module);
    }
    *plugin = module;
    *aggregate = audiounit_get_device_id(sinkName, false);
    return true;
}

bool audiounit_destroy_aggregate_device(AudioObjectID plugin, AudioObjectID* aggregate) {
    {
        // The lock is dropped before the server call, so other threads do not wait on the server
        // for the set.
        vrl::LockGuard lock(owned().mutex);
        if (owned().indexes.count(plugin) == 0) {
            VRL_LOGE("module %u was not loaded by this process", plugin);
            return false;
        }
    }
    if (!port()->unloadModule(plugin)) {
        VRL_LOGE("unload of module %u failed", plugin);
        return false;
    }
    {
        // Erased only after the unload succeeded, so a failed attempt leaves the index in place
        // and can be repeated.
        vrl::LockGuard lock(owned().mutex);
        owned().indexes.erase(plugin);
    }
    if (aggregate != nullptr) *aggregate = kNoAudioDevice;
    return true;
}

bool audiounit_destroy_multioutput_device(AudioObjectID plugin, AudioObjectID* aggregate) {
    return audiounit_destroy_aggregate_device(plugin, aggregate);
}

// Returns false only when the module list cannot be read; a single failed unload is logged and the
// loop goes on.
bool audiounit_clean_internal_devices() {
    std::vector<PulseModuleInfo> modules;
    if (!port()->listModules(modules)) return false;
    const long self = ::getpid();
    for (const auto& m : modules) {
        const long owner = ownerOf(m.argument);
        // No owner mark means the module was loaded by something else, so it stays.
        if (owner == 0) continue;
        bool ours = false;
        {
            vrl::LockGuard lock(owned().mutex);
            ours = owned().indexes.count(m.index) > 0;
        }
        // Another live kit process's device is in use there: leave it.
        const bool stale = owner != self && !processAlive(owner);
        // With own id 500, a module marked 500 goes only if its index is in the set, and one
        // marked 400 goes once process 400 no longer exists.
        if (!ours && !stale) continue;
        if (port()->unloadModule(m.index)) {
            vrl::LockGuard lock(owned().mutex);
            owned().indexes.erase(m.index);
        } else {
            VRL_LOGE("unload of module %u failed", m.index);
        }
    }
    return true;
}
