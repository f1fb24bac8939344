#pragma once
// What an application sees of the screen-share participant: a second,
// headless call participant in the same process that sends the screen as its
// video and what the machine plays as its audio. The application makes it
// with init, calls ready to build its stack and log it in under its own user
// id, and invites that user from its main client.
//
// Threads: call it from one application thread (ready blocks that thread);
// never release it inside a call-manager callback. Errors: operations that
// need the stack answer false, 0 or nothing before ready; only
// setVideoMaxAvergeBitrate throws (before ready), and ready throws
// std::bad_weak_ptr for an object not made by init. Ownership: init's
// shared pointer is the application's handle; releasing its last copy hangs
// up and tears the stack down before the release returns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/ScreenGrabProtocol.h"

class VRLCallManager;
class VRLExternalAudioFilter;

class ScreenRecorderProtocol : public ScreenGrabProtocol {
public:
    // 0 document, 1 video.
    using ScreenShareMode = int;

    static std::shared_ptr<ScreenRecorderProtocol> init();
    ~ScreenRecorderProtocol() override = default;

    // The logged-in user of the share's stack; 0 before ready.
    virtual int64_t uid() = 0;
    // The stack's call manager (shared; null before ready).
    virtual std::shared_ptr<VRLCallManager> getCallManager() = 0;
    // The share's audio engine as the echo reference filter of the main
    // kit's engine (OXKit::setExternalAudioFilter); null before ready.
    virtual std::shared_ptr<VRLExternalAudioFilter> getExternalAudioFilter() = 0;
    // Held weakly by the share's audio engine; nothing before ready.
    virtual void setExternalAudioFilter(std::weak_ptr<VRLExternalAudioFilter> filter) = 0;
    // Mutes the share's audio engine (ready leaves it muted); nothing
    // before ready.
    virtual void setMute(bool mute) = 0;
    // Builds the stack (dropping an earlier one), logs `uid` in and waits
    // (at most 30 s) until the signalling channel is up; false when it is
    // not. Each call needs a new ready. `extra` is not used.
    virtual bool ready(const std::string& windowTitle, const std::string& appId, const std::string& secret,
                       int64_t uid, const std::string& env, const std::string& dataDir, const std::string& extra) = 0;
    // Throws the text kSetBitrateBeforeReady before ready.
    virtual void setVideoMaxAvergeBitrate(unsigned kbps) = 0;
    // Sharing starts when the main client's invitation is accepted:
    // start_cast_screen and the three record operations do nothing.
    virtual void start_cast_screen(void* button) = 0;
    // Hangs up the share's call (posted to its call manager).
    virtual void stop_cast_screen() = 0;
    virtual void start_record(void* button) = 0;
    virtual void pause_record() = 0;
    virtual void stop_record() = 0;
    // Document mode (0) halves the capture rate; false before ready or when
    // the mode is already the current one.
    virtual bool SetScreenShareMode(ScreenShareMode mode) = 0;
    virtual ScreenShareMode GetScreenShareMode() = 0;
    // Users besides the process's own logins whose invitations the share
    // accepts. Every other inviter is refused; a group invitation that names
    // one of the process's own logins is accepted only while that user is in
    // the invitation's call.
    virtual void setAllowedInviters(const std::vector<int64_t>& uids) = 0;

    static constexpr const char* kSetBitrateBeforeReady = "call setVideoMaxAvergeBitrate after ready!";
};
