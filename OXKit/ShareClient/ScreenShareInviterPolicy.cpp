/*
 * Judges an invitation to share the screen and carries out the verdict on the call port.
 * AnswerScreenShareInvite picks the id to judge and the rule for it; the policy searches its
 * allowed list first, then asks VRLProcessLogins about the process's own users. One mutex guards
 * the list and the self pointer, so both can be replaced while invitations are judged.
 */
#include "OXKit/ShareClient/ScreenShareInviterPolicy.h"

#include <algorithm>

#include "VRLSdwan/Login/VRLProcessLogins.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

void ScreenShareInviterPolicy::setSelf(const void* self) {
    vrl::LockGuard lk(mutex_);
    self_ = self;
}

void ScreenShareInviterPolicy::setAllowedInviters(const std::vector<int64_t>& uids) {
    vrl::LockGuard lk(mutex_);
    allowed_ = uids;
}

bool ScreenShareInviterPolicy::allows(int64_t caller) const {
    // Refused before the list is searched, so a 0 among the allowed ids has no effect.
    if (caller == 0) return false;
    const void* self = nullptr;
    {
        vrl::LockGuard lk(mutex_);
        if (std::find(allowed_.begin(), allowed_.end(), caller) != allowed_.end()) return true;
        // Copied out so that the login query runs with the policy's mutex already released.
        self = self_;
    }
    return VRLProcessLogins::isOwnLogin(caller, self);
}

bool ScreenShareInviterPolicy::allowsGroupInvitation(int64_t inviter, int64_t sessionId) const {
    if (inviter == 0) return false;
    const void* self = nullptr;
    {
        vrl::LockGuard lk(mutex_);
        // A listed inviter passes whatever the session is; sessionId matters just for the
        // own-login rule below.
        if (std::find(allowed_.begin(), allowed_.end(), inviter) != allowed_.end()) return true;
        self = self_;
    }
    return VRLProcessLogins::isOwnLoginInSession(inviter, sessionId, self);
}

bool AnswerScreenShareInvite(const ScreenShareInviterPolicy& policy, ScreenShareCallPort& call, long long sessionId,
                             long long caller, long long inviter) {
    // Caller -1 with inviter 42 judges 42 by the session rule; caller 42 is judged by the plain
    // rule and the inviter is ignored.
    const bool group = caller == kScreenShareServiceSender;
    const long long who = group ? inviter : caller;
    if (!(group ? policy.allowsGroupInvitation(who, sessionId) : policy.allows(who))) {
        VRL_LOGW("screen share refuses the invitation %lld from %lld: not an own login nor an allowed inviter",
                 sessionId, who);
        call.reject();
        return false;
    }
    call.setCameraOn(true);
    call.setVideoCall();
    call.accept();
    return true;
}
