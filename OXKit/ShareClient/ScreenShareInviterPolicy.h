#pragma once
// Who may invite the screen-share participant. Accepting an invitation sends
// the user's screen and system audio to the caller, so only the process's
// own users (logged in by another stack of this process) and the users the
// application names are accepted; everybody else is refused. A group
// invitation comes from the service, and the inviter it names is what the
// inviting client wrote: one of the process's own users counts there only
// while that user is in the invitation's session.

#include <cstdint>
#include <vector>

#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class ScreenShareInviterPolicy {
public:
    // `self` identifies the share's own login manager: its own user never counts.
    void setSelf(const void* self);
    void setAllowedInviters(const std::vector<int64_t>& uids);
    bool allows(int64_t caller) const;
    // A group invitation to `sessionId` that names `inviter`.
    bool allowsGroupInvitation(int64_t inviter, int64_t sessionId) const;

private:
    mutable vrl::Mutex mutex_;
    const void* self_ VRL_GUARDED_BY(mutex_) = nullptr;
    std::vector<int64_t> allowed_ VRL_GUARDED_BY(mutex_){vrl::settings::share::allowedInviters.initial()};
};

// What answering an invitation needs of the call manager.
class ScreenShareCallPort {
public:
    virtual ~ScreenShareCallPort() = default;
    virtual void setCameraOn(bool on) = 0;
    virtual void setVideoCall() = 0;
    virtual void accept() = 0;
    virtual void reject() = 0;
};

// The sender of a group invitation.
constexpr long long kScreenShareServiceSender = -1;

// Accepts the invitation as a video call when the policy allows the caller
// (for a group invitation, from the service, the `inviter` it names);
// otherwise rejects it with a warning. True when accepted.
bool AnswerScreenShareInvite(const ScreenShareInviterPolicy& policy, ScreenShareCallPort& call, long long sessionId,
                             long long caller, long long inviter);
