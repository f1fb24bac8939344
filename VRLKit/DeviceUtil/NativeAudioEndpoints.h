#pragma once
// The microphone and speaker lists and the resolution of a saved choice
// against them. Selecting never changes the system's default device; it only
// changes what the kit opens.

#include <memory>
#include <string>
#include <vector>

#include "VRLKit/DeviceUtil/NativeAudioDeviceInfo.h"
#include "VRLKit/DeviceUtil/OXDeviceConfig.h"
#include "VRLKit/platform/linux/AudioDeviceFunctions.h"
#include "VRLKit/platform/linux/LinuxNativeDeviceManager.h"

// The current system default input (output) device; empty texts when the
// server cannot say. isSystemDefault is always true.
VRLDeviceId linux_get_default_audio_endpoint_device(bool isMicrophone);
// Refill from a fresh enumeration (the follow-default entry first).
void linux_update_microphone_list(std::vector<std::shared_ptr<NativeMicrophoneInfo>>& list, bool logDetail);
void linux_update_speaker_list(std::vector<std::shared_ptr<NativeSpeakerInfo>>& list, bool logDetail);
// The same, then every entry named like the system default is marked.
void update_microphone_list(std::vector<std::shared_ptr<NativeMicrophoneInfo>>& list, bool logDetail);
void update_speaker_list(std::vector<std::shared_ptr<NativeSpeakerInfo>>& list, bool logDetail);

// The device the selection stands for now; falls back to (and saves) the
// follow-default choice when nothing concrete is saved or it is absent.
VRLDeviceId get_default_audio_endpoint_device(bool isMicrophone, OXDeviceConfig& config, bool& useSystemDefault);
// Saves a concrete choice when the id is in a fresh list; otherwise turns
// following the default on and leaves the file alone.
void set_default_audio_endpoint_device(const std::string& id, bool isMicrophone, OXDeviceConfig& config,
                                       bool& useSystemDefault);
