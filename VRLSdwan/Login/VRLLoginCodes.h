#pragma once
// Failure codes the kit itself gives to login completions and to
// onLoginFailed. They cannot collide with HTTP statuses, the HTTP client's
// error numbers or the service's statuses.

namespace VRLLoginCodes {

constexpr int kSuccess = 0;
// No code in the answer at all.
constexpr int kUnknown = -1;
// The service answered 200 with a payload the kit cannot use.
constexpr int kMalformedReply = -1001;
// The request was dropped unanswered (shutdown).
constexpr int kCancelled = -1002;
// No login manager to carry the request.
constexpr int kNoManager = -1003;

// Service statuses that mean "logged in elsewhere".
constexpr int kKickFirst = 868;
constexpr int kKickLast = 871;
// The one kick status whose payload names the other login.
constexpr int kKickWithDetails = 871;
constexpr int kStatusOk = 200;

}  // namespace VRLLoginCodes
