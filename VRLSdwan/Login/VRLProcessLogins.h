#pragma once
// The users this process has logged in, over all its login managers, and
// the call session each of them is in. A second stack in the same process
// (the screen-share participant) asks it whether an inviter is one of the
// process's own users, and for a group invitation whether that user is in
// the invitation's session, before it answers.
//
// Each login manager publishes its uid while it is logged in and withdraws
// it (and its session) when it logs out, is kicked or ends; the call manager
// of its stack sets the session of its current call: one it placed or joined
// at once, one it was invited to only once answered. Any thread.

#include <cstdint>

class VRLLoginManager;

class VRLProcessLogins {
public:
    // `owner` identifies the manager; uid 0 or loggedIn false withdraws it.
    static void publish(const void* owner, int64_t uid, bool loggedIn);
    static void withdraw(const void* owner);
    // True when some manager of this process other than `except` (null: any)
    // has `uid` logged in.
    static bool isOwnLogin(int64_t uid, const void* except = nullptr);
    // The session id of the call the user of `owner` is in; 0: none.
    static void setSession(const void* owner, int64_t sessionId);
    // True when some manager other than `except` has `uid` logged in and its
    // user is in the call session `sessionId` (never for session 0).
    static bool isOwnLoginInSession(int64_t uid, int64_t sessionId, const void* except = nullptr);
    // How `manager` is known here: the address of its login-manager part,
    // the same for every class derived from it.
    static const void* ownerOf(const VRLLoginManager* manager);
};
