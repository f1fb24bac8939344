#pragma once
// The application's recorder: the screen (or one window) with the call's
// mixed audio into a local MP4, MKV or FLV file.

#include <cstdint>
#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"
#include "VRLSdwan/Utils/VideoCodecCategory.h"

enum audioSource : int {
    kAudioSourceKitNative = 0,  // the call's microphone and playout
    kAudioSourcePlugin = 1,     // system audio
};

class RecorderManagerDelegate {
public:
    static constexpr int kStateStarted = 1;
    static constexpr int kStateFinished = 3;
    // The recording ended without a whole file (the writer failed, the disk
    // filled, the directory went away): the path holds no finished file.
    static constexpr int kStateFailed = 4;

    virtual void onRecordStateChanged(int state) = 0;
    virtual void onRecordFinished(int state, const std::string& path) = 0;
    virtual ~RecorderManagerDelegate() = default;
};

class RecorderManagerProtocol {
public:
    static std::shared_ptr<RecorderManagerProtocol> init(RecorderPorts ports);

    virtual bool SetExcludeWindows() { return false; }
    virtual bool AddExcludeWindow(long) { return false; }
    virtual bool RemoveExcludeWindow(long) { return false; }
    virtual bool ClearExcludeWindows() { return false; }
    virtual bool SelectWindow(long window) = 0;
    virtual bool SelectScreen(long screen) = 0;
    // Taken at the next start. `preset`: 4 480p, 6 1080p, 7 2160p, others 720p.
    virtual void option(float scale, int64_t bitrate, int frame_rate, int preset, VideoCodecCategory codec) = 0;
    virtual void start(const std::string& path, const std::string& window_title) = 0;
    virtual void stop() = 0;
    virtual bool isStarted() = 0;
    virtual void addDelegate(std::shared_ptr<RecorderManagerDelegate> delegate) = 0;
    virtual void SwitchAudioSource(audioSource source) = 0;
    virtual ~RecorderManagerProtocol() = default;
};
