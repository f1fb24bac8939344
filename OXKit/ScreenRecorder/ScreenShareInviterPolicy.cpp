/*
 * Answers or rejects a screen-share invitation by its caller: the allowed list is tried first,
 * then the process's own logins.
 */
#include "OXKit/ScreenRecorder/ScreenShareInviterPolicy.h"

#include <algorithm>

#include "VRLSdwan/Login/VRLProcessLogins.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

void ScreenShareInviterPolicy::setSelf(const void* self) {
    vrl::LockGuard lk(mutex_);
    self_ = self;
}

void ScreenShareInviterPolicy::setAllowedInviters(const std::vector<int64_t>& uids) {
    vrl::LockGuard lk(mutex_);
    // Replaces the whole list; an empty one leaves only own logins.
    allowed_ = uids;
}

bool ScreenShareInviterPolicy::allows(int64_t caller) const {
    // Zero is refused even if the allowed list contains it.
    if (caller == 0) return false;
    const void* self = nullptr;
    {
        vrl::LockGuard lk(mutex_);
        if (std::find(allowed_.begin(), allowed_.end(), caller) != allowed_.end()) return true;
        // Copied out under the lock, so the login lookup below runs without holding mutex_.
        self = self_;
    }
    return VRLProcessLogins::isOwnLogin(caller, self);
}

bool AnswerScreenShareInvite(const ScreenShareInviterPolicy& policy, ScreenShareCallPort& call, long long sessionId,
                             long long caller) {
    if (!policy.allows(caller)) {
        VRL_LOGW("screen share refuses the invitation %lld from %lld: not an own login nor an allowed inviter",
                 sessionId, caller);
        call.reject();
        return false;
    }
    // Camera and video mode are set before accept, not after it.
    call.setCameraOn(true);
    call.setVideoCall();
    call.accept();
    return true;
}
