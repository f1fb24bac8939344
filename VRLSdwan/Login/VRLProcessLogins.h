#pragma once
// The users this process has logged in, over all its login managers. A
// second stack in the same process (the screen-share participant) asks it
// whether an inviter is one of the process's own users before it answers.
//
// Each login manager publishes its uid while it is logged in and withdraws
// it when it logs out, is kicked or ends. Any thread.

#include <cstdint>

class VRLProcessLogins {
public:
    // `owner` identifies the manager; uid 0 or loggedIn false withdraws it.
    static void publish(const void* owner, int64_t uid, bool loggedIn);
    static void withdraw(const void* owner);
    // True when some manager of this process other than `except` (null: any)
    // has `uid` logged in.
    static bool isOwnLogin(int64_t uid, const void* except = nullptr);
};
