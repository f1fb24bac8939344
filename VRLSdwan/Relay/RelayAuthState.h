#pragma once
// Authentication state of one relay path; the registration check prints the
// letter of each state.

#include <cstdint>

enum RelayAuthState : int32_t {
    NoAuth = 0,    // no authentication: payloads of the relay are neither enciphered nor accepted
    AuthInit = 1,  // first authentication under way
    AuthRetry = 2, // the next registration must carry a full authentication
    AuthWait = 3,  // waiting for a new access token or relay key; nothing is produced meanwhile
    AuthDone = 4,  // the relay accepted the registration
};

// N, I, R, W, y; '?' for a value outside the enumeration.
char relayAuthStateLetter(RelayAuthState s);
