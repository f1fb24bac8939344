#pragma once
// One enumeration of the machine's cameras (V4L2), microphones (sound-server
// sources, monitors left out) and speakers (sinks) into plain records. It
// keeps nothing between uses: callers make one per enumeration.

#include <cstdint>
#include <string>
#include <vector>

struct LinuxNativeAudioDeviceInfo {
    int32_t index = 0;  // position in the server's list; -1 follow-default; -99 default record
    std::string name;   // the description, trailing spaces removed
    std::string id;     // the index in decimal, or the follow-default id
    std::vector<int32_t> channelCounts;
    std::vector<int32_t> sampleRates;
    bool isBluetooth = false;
};

struct LinuxNativeCameraFormat {
    int32_t maxFps = 0;
    int32_t minFps = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct LinuxNativeCameraInfo {
    int32_t index = 0;  // position among the capture nodes
    std::string name;   // the driver's card name
    std::string id;     // the by-id link name, else the bus info
    std::string path;   // the device node it was read from
    std::vector<LinuxNativeCameraFormat> formats;
};

// Names of the follow-default entries.
extern const char* const default_mic_utf8_name;
extern const char* const default_speaker_utf8_name;

class LinuxNativeDeviceManager {
public:
    void updateCameraList();
    void updateMicrophoneList();
    void updateSpeakerList();
    // The system default input (output); an empty record when unknown.
    LinuxNativeAudioDeviceInfo getDefaultMicrophone();
    LinuxNativeAudioDeviceInfo getDefaultSpeaker();

    std::vector<LinuxNativeCameraInfo> cameras;
    std::vector<LinuxNativeAudioDeviceInfo> speakers;
    std::vector<LinuxNativeAudioDeviceInfo> microphones;
    bool logDetail = false;
};
