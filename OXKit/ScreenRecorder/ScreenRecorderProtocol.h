#pragma once
// What an application sees of the screen-share participant: a second,
// headless call participant in the same process that sends the screen as its
// video and what the machine plays as its audio. The application makes it
// with init, calls ready to build its stack and log it in under its own user
// id, and invites that user from its main client.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/ScreenGrabProtocol.h"

class VRLCallManager;
class VRLExternalAudioFilter;

class ScreenRecorderProtocol : public ScreenGrabProtocol {
public:
    // 0 document, 1 video.
    using ScreenShareMode = int;

    static std::shared_ptr<ScreenRecorderProtocol> init();
    ~ScreenRecorderProtocol() override = default;

    virtual int64_t uid() = 0;
    virtual std::shared_ptr<VRLCallManager> getCallManager() = 0;
    virtual std::shared_ptr<VRLExternalAudioFilter> getExternalAudioFilter() = 0;
    virtual void setExternalAudioFilter(std::weak_ptr<VRLExternalAudioFilter> filter) = 0;
    virtual void setMute(bool mute) = 0;
    // Builds the stack, logs `uid` in and waits (at most 30 s) until the
    // signalling channel is up; false when it is not. `extra` is not used.
    virtual bool ready(const std::string& windowTitle, const std::string& appId, const std::string& secret,
                       int64_t uid, const std::string& env, const std::string& dataDir, const std::string& extra) = 0;
    // Throws the text kSetBitrateBeforeReady before ready.
    virtual void setVideoMaxAvergeBitrate(unsigned kbps) = 0;
    virtual void start_cast_screen(void* button) = 0;
    virtual void stop_cast_screen() = 0;
    virtual void start_record(void* button) = 0;
    virtual void pause_record() = 0;
    virtual void stop_record() = 0;
    virtual bool SetScreenShareMode(ScreenShareMode mode) = 0;
    virtual ScreenShareMode GetScreenShareMode() = 0;
    // Users besides the process's own logins whose invitations the share
    // accepts. Every other inviter is refused.
    virtual void setAllowedInviters(const std::vector<int64_t>& uids) = 0;

    static constexpr const char* kSetBitrateBeforeReady = "call setVideoMaxAvergeBitrate after ready!";
};
