/*
 * Carries out commands that arrive as custom signals, choosing by signal type and acting on the
 * JSON in the signal's info. Volume and microphone commands go through the call manager's audio
 * port to the device manager, codec commands through its video port, and the pixel format straight
 * to the shared device information. The two codec commands can also be stored in the debug
 * configuration, from which handleSdkCustomSignalFromConfig() runs them again through the same
 * handlers. The fromConfig argument tells the two paths apart.
 */
#include "VRLKit/Call/VRLSDKCustomSignal.h"

#include <string>
#include <utility>

#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/Ports/VRLCallVideoPort.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Utils/OXPixelFormat.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

using nlohmann::json;

// The pixel formats capture can be forced to.
constexpr int kForcedFormats[] = {-1, 1, 3, 1800};
constexpr double kMinVolume = 0.0;
constexpr double kMaxVolume = 1.0;

const char* const kCodecTypeEncode = "encode";
const char* const kCodecTypeDecode = "decode";
const char* const kCodecTypeAll = "all";

// A flag of the command object; a missing key or another kind reads false.
bool flag(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// With the replace handler, invalid UTF-8 in a string is substituted; the default handler would
// throw from dump(), and this text is needed for logging and for measuring length.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The object shares ownership, so the manager lives at least as long as this object holds it. An
// empty pointer is accepted; the handlers that need the manager then return false.
VRLSDKCustomSignal::VRLSDKCustomSignal(std::shared_ptr<VRLCallManager> manager) : callManager(std::move(manager)) {}

void VRLSDKCustomSignal::setCallManager(std::shared_ptr<VRLCallManager> manager) { callManager = std::move(manager); }

bool VRLSDKCustomSignal::handleSdkCustomSignal(const VRLCustomSignal& signal) {
    // A signal without info is treated as JSON null. The object checks below then refuse most
    // commands, while the two codec handlers receive the null and decide for themselves.
    const json info = signal.info ? *signal.info : json();
    VRL_LOGI("receive sdk custom signal:%s", VRLLogText::escape(compact(info)).c_str());
    switch (signal.type) {
        case kForceCameraPixelFormat:
            return info.is_object() && forceCameraPixelFormat(info);
        case kMicrophoneVolume:
            return info.is_object() && setVolume(info, true);
        case kSpeakerVolume:
            return info.is_object() && setVolume(info, false);
        case kVideoCodecMode:
            return handleSetCodecModeCustomSignal(info, false);
        case kExcludeEncoder:
            return handleExcludeEncoderCustomSignal(info, false);
        case kRestartMicrophone:
            return info.is_object() && restartMicrophone(info);
        default:
            return false;
    }
}

bool VRLSDKCustomSignal::forceCameraPixelFormat(const json& info) {
    const auto it = info.find("format");
    if (it == info.end() || !it->is_number()) return false;
    // Comparing as double lets 3 and 3.0 both match while 3.5 is refused. Only a listed value
    // reaches the cast to the enum.
    const double value = it->get<double>();
    for (const int format : kForcedFormats) {
        if (value == static_cast<double>(format)) {
            VRLDeviceInfo::sharedInst().setForceCameraPixFormat(static_cast<OXPixelFormat>(format));
            return true;
        }
    }
    return false;
}

bool VRLSDKCustomSignal::setVolume(const json& info, bool microphone) {
    const auto it = info.find("volume");
    if (it == info.end() || !it->is_number()) return false;
    const double volume = it->get<double>();
    // Both ends are allowed: 0 and 1 are accepted and 1.5 is refused, not clamped.
    if (volume < kMinVolume || volume > kMaxVolume) return false;
    // The manager, the audio port and the device manager may each be absent; an empty link carries
    // through to the single test of devices.
    const auto audio = callManager ? callManager->getAudioPort() : nullptr;
    const auto devices = audio ? audio->deviceManager() : nullptr;
    if (!devices) return false;
    if (microphone) {
        devices->setMicrophoneVolume(devices->getSelectedMicrophone(), static_cast<float>(volume));
    } else {
        devices->setSpeakerVolume(devices->getSelectedSpeaker(), static_cast<float>(volume));
    }
    return true;
}

bool VRLSDKCustomSignal::restartMicrophone(const json& info) {
    // Needs a JSON true: a missing key, or a value such as 1, does not restart anything.
    if (!flag(info, "restart")) return false;
    const auto audio = callManager ? callManager->getAudioPort() : nullptr;
    const auto devices = audio ? audio->deviceManager() : nullptr;
    if (!devices) return false;
    // The restart consists of selecting the current microphone again, so the choice of device
    // stays the same.
    devices->selectMicrophone(devices->getSelectedMicrophone());
    return true;
}

void VRLSDKCustomSignal::keep(const char* key, const json& command) {
    const std::string text = compact(command);
    // The limit is on the bytes of the compact text: 4096 is still kept, 4097 is not. The callers
    // have already applied the command, so returning here loses only the replay.
    if (text.size() > kMaxSavedBytes) {
        VRL_LOGW("kit command of %d bytes applied but not kept under %s", static_cast<int>(text.size()), key);
        return;
    }
    auto& config = OXDebugConfig::Instance();
    config.setValue(key, command);
    config.Save(false);
}

bool VRLSDKCustomSignal::handleSetCodecModeCustomSignal(const json& command, bool fromConfig) {
    if (!callManager) {
        VRL_LOGW("callmanager is null");
        return false;
    }
    const auto video = callManager->getVideoPort();
    const bool isObject = command.is_object();
    // Recover is looked at first and overrides type, software and save. It returns before keep()
    // is reached, so a recover command is never stored and replayed.
    if (isObject && flag(command, "recover")) {
        auto& config = OXDebugConfig::Instance();
        // The file is saved only when there was an entry to remove.
        if (config.contains(kVideoModeKey)) {
            config.erase(kVideoModeKey);
            config.Save(false);
        }
        if (video) {
            video->setVideoEnCodecMode(VIDEO_CODEC_MODE_AUTO);
            video->setVideoDeCodecMode(VIDEO_CODEC_MODE_AUTO);
        }
        return true;
    }
    const bool software = isObject && flag(command, "software");
    const bool save = isObject && flag(command, "save");
    std::string type;
    if (isObject) {
        const auto it = command.find("type");
        if (it != command.end() && it->is_string()) type = it->get<std::string>();
    }
    // Without a true "software" flag the mode is automatic, so the same command with the flag left
    // out undoes a software setting for the named direction.
    const VideoCodecMode mode = software ? VIDEO_CODEC_MODE_SOFTWARE : VIDEO_CODEC_MODE_AUTO;
    const bool encode = type == kCodecTypeEncode || type == kCodecTypeAll;
    const bool decode = type == kCodecTypeDecode || type == kCodecTypeAll;
    // A missing, non-string or unknown type selects neither direction and is refused before
    // anything is applied or stored.
    if (!encode && !decode) {
        VRL_LOGE("set video codec mode failed, codecType:%s, software:%d, saveConfig:%d",
                 VRLLogText::escape(type).c_str(), software ? 1 : 0, save ? 1 : 0);
        return false;
    }
    if (video) {
        if (encode) video->setVideoEnCodecMode(mode);
        if (decode) video->setVideoDeCodecMode(mode);
    }
    // For example, type "all" with software and save both true switches encoder and decoder to
    // software and stores the command. On replay the stored copy still says save, and only
    // fromConfig prevents another write.
    if (save && !fromConfig) keep(kVideoModeKey, command);
    VRL_LOGI("set video codec mode success, codecType:%s, software:%d, saveConfig:%d", type.c_str(), software ? 1 : 0,
             save ? 1 : 0);
    return true;
}

bool VRLSDKCustomSignal::handleExcludeEncoderCustomSignal(const json& command, bool fromConfig) {
    if (!callManager) {
        VRL_LOGW("callmanager is null");
        return false;
    }
    const auto video = callManager->getVideoPort();
    // Anything but an object changes nothing, yet counts as handled.
    if (!command.is_object()) return true;
    // Recover removes both the stored command and the exclusions in force. Clear, below, empties
    // only those in force, so a stored command brings its exclusions back at the next replay.
    if (flag(command, "recover")) {
        auto& config = OXDebugConfig::Instance();
        if (config.contains(kExcludeEncoderKey)) {
            config.erase(kExcludeEncoderKey);
            config.Save(false);
        }
        if (video) video->clearExcludeEncoders();
    } else if (flag(command, "clear")) {
        if (video) video->clearExcludeEncoders();
    } else {
        // Names are added without clearing first, so this handler does not undo exclusions made by
        // earlier commands.
        const auto names = command.find("codec_names");
        if (names != command.end() && names->is_array() && video) {
            for (const auto& name : *names) {
                // An element that is not a name cannot name an encoder.
                if (name.is_string()) video->addExcludeEncoder(name.get<std::string>());
            }
        }
        // The whole command is stored, not the accepted names, so a replay goes through the same
        // filtering again.
        if (flag(command, "save") && !fromConfig) keep(kExcludeEncoderKey, command);
    }
    return true;
}

bool VRLSDKCustomSignal::handleSdkCustomSignalFromConfig() {
    auto& config = OXDebugConfig::Instance();
    // A value that is not an object is skipped, which covers a setting that was never stored. The
    // handlers' answers are ignored, so a refused video mode does not stop the encoder exclusions
    // from being applied.
    const json mode = config.getValue(kVideoModeKey);
    if (mode.is_object()) handleSetCodecModeCustomSignal(mode, true);
    const json exclude = config.getValue(kExcludeEncoderKey);
    if (exclude.is_object()) handleExcludeEncoderCustomSignal(exclude, true);
    return true;
}
