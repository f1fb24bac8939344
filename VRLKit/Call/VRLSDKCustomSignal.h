#pragma once
// Carries out one command the service sends to the kit (a custom signal of
// category 1000): camera pixel format, microphone and speaker volume,
// microphone restart, software or default video codecs, and excluded video
// encoders. The two video settings can be kept in the debug configuration
// ("setVideoMode", "excludeEncoder") and are applied again at every
// registration. Made for one command or one replay; the call manager has
// already checked that the service sent it.

#include <cstddef>
#include <memory>

#include <nlohmann/json.hpp>

class VRLCallManager;
class VRLCustomSignal;

class VRLSDKCustomSignal {
public:
    enum Command : int32_t {
        kForceCameraPixelFormat = 100,
        kMicrophoneVolume = 101,
        kSpeakerVolume = 102,
        kVideoCodecMode = 103,
        kExcludeEncoder = 104,
        kRestartMicrophone = 105,
    };
    // Debug configuration keys of the kept settings.
    static constexpr const char* kVideoModeKey = "setVideoMode";
    static constexpr const char* kExcludeEncoderKey = "excludeEncoder";
    // A setting kept for every later registration is at most this long as
    // compact JSON; a longer one still applies now but is not kept.
    static constexpr size_t kMaxSavedBytes = 4096;

    explicit VRLSDKCustomSignal(std::shared_ptr<VRLCallManager> callManager);
    void setCallManager(std::shared_ptr<VRLCallManager> callManager);

    // True when the command was carried out (for 103 and 104 the handler's
    // answer); nothing reads it.
    bool handleSdkCustomSignal(const VRLCustomSignal& signal);
    // False without a call manager or with a "type" other than "encode",
    // "decode" or "all". `fromConfig` keeps the replay from storing again.
    bool handleSetCodecModeCustomSignal(const nlohmann::json& command, bool fromConfig);
    bool handleExcludeEncoderCustomSignal(const nlohmann::json& command, bool fromConfig);
    // Applies what the debug configuration keeps; true.
    bool handleSdkCustomSignalFromConfig();

private:
    bool forceCameraPixelFormat(const nlohmann::json& info);
    bool setVolume(const nlohmann::json& info, bool microphone);
    bool restartMicrophone(const nlohmann::json& info);
    // Stores `command` under `key` and saves, unless it is too long to keep.
    static void keep(const char* key, const nlohmann::json& command);

    std::shared_ptr<VRLCallManager> callManager;
};
