#pragma once
// Codes of login completions and of onLoginFailed: the kit's own failure
// codes under the names the login flows use, and the service statuses the
// flows act on.

#include "VRLSdwan/Utils/VRLKitResultCodes.h"

namespace VRLLoginCodes {

constexpr int kSuccess = 0;
// No code in the answer at all.
constexpr int kUnknown = -1;
// The service answered 200 with a payload the kit cannot use.
constexpr int kMalformedReply = VRL_RESULT_MALFORMED_REPLY;
// The request was dropped unanswered (shutdown).
constexpr int kCancelled = VRL_RESULT_CANCELLED;
// No login manager to carry the request.
constexpr int kNoManager = VRL_RESULT_NOT_REGISTERED;

// Service statuses that mean "logged in elsewhere".
constexpr int kKickFirst = 868;
constexpr int kKickLast = 871;
// The one kick status whose payload names the other login.
constexpr int kKickWithDetails = 871;
constexpr int kStatusOk = 200;

}  // namespace VRLLoginCodes
