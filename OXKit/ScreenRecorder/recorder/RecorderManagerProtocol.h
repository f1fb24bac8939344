#pragma once
// The application's recorder: the screen (or one window) with the call's
// mixed audio into a local MP4, MKV or FLV file.
//
// An application makes it with
// RecorderManagerProtocol::init(kit->getCallManager()) and may call it from
// any thread: the recorder serialises its operations under one lock. Nothing
// throws; the outcome of start and stop reaches the delegate.

#include <cstdint>
#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"
#include "OXKit/ScreenRecorder/screen/ScreenGrabProtocol.h"
#include "VRLSdwan/Utils/VideoCodecCategory.h"

class VRLCallManagerProtocol;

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

    // kStateStarted once the recording runs. Called on the thread of start,
    // inside it, after the recorder's lock is released: the delegate may
    // call the recorder back (stop it, select a source).
    virtual void onRecordStateChanged(int state) = 0;
    // kStateFinished with a whole file at `path`, or kStateFailed; once per
    // recording, outside the lock. On the thread of stop; of a start that
    // failed (no capture, no call audio, a capture session that cannot be
    // made, a writer that cannot encode); or, when the file cannot be made
    // or the file system refuses a write for good (full, read-only, an I/O
    // error, the file-size limit), on a thread of the recorder as soon as
    // the writer finds it: the recording has ended then, and what was
    // written stays at `path`, cut short.
    virtual void onRecordFinished(int state, const std::string& path) = 0;
    virtual ~RecorderManagerDelegate() = default;
};

// The recorder excludes no window: the exclusion operations it takes from
// the grab protocol answer false and do nothing.
class RecorderManagerProtocol : public ScreenGrabProtocol {
public:
    // A new recorder of the kit's screen capture with the audio of
    // `call_manager`'s engine (OXKit::getCallManager()); the caller owns it.
    // Release it stopped. A call manager without an engine of the kit gives
    // a recorder whose every start fails. Defined by the kit's assembly,
    // which knows the screen capture and the engines.
    static std::shared_ptr<RecorderManagerProtocol> init(std::shared_ptr<VRLCallManagerProtocol> call_manager);
    // A new recorder over `ports`; the caller owns it. Release it stopped.
    static std::shared_ptr<RecorderManagerProtocol> init(RecorderPorts ports);

    // The next start records the audio of `call_manager`'s engine (as init
    // makes it); a recording that runs keeps the audio it started with.
    // Defined by the kit's assembly.
    void setCallManager(std::shared_ptr<VRLCallManagerProtocol> call_manager);

    // The capture's source; false when the capture cannot select it. The
    // capture exists only from start on, so before start they answer false:
    // pass a window title to start, or select once it runs.
    bool SelectWindow(int64_t window) override = 0;
    bool SelectScreen(int64_t screen) override = 0;
    // Taken at the next start. `preset`: 4 480p, 6 1080p, 7 2160p, others 720p.
    virtual void option(float scale, int64_t bitrate, int frame_rate, int preset, VideoCodecCategory codec) = 0;
    // Starts capture, writer and audio into `path` (MP4 or FLV when the name
    // says so, else the format FFmpeg guesses from it, such as Matroska);
    // `window_title` picks a window, empty the screen. Does
    // nothing while a recording runs. A start that fails (its capture
    // cannot be made or created, there is no call audio, or its writer
    // cannot encode) reports onRecordFinished(kStateFailed, path).
    virtual void start(const std::string& path, const std::string& window_title) = 0;
    // Ends the recording and closes the file; the delegate hears the result.
    // Does nothing (logs) when none runs, as after a recording that ended on
    // its own because its file could not be written.
    virtual void stop() = 0;
    virtual bool isStarted() = 0;
    // Replaces the one delegate; the recorder keeps it (a shared pointer).
    virtual void addDelegate(std::shared_ptr<RecorderManagerDelegate> delegate) = 0;
    // The call's microphone and playout, or the system audio; switches a
    // running recording at once.
    virtual void SwitchAudioSource(audioSource source) = 0;
    ~RecorderManagerProtocol() override = default;

protected:
    // What the next start records from; a running recording keeps its own.
    virtual void usePortsFromNextStart(RecorderPorts ports) = 0;
};
