#pragma once
// Failure codes that the kit itself produces, handed to completions and
// observers beside HTTP statuses, the HTTP client's error numbers and the
// service's own statuses, none of which they can collide with. The call
// manager's completion codes (-1002, -1004, -1005) are defined beside its
// protocol, in VRLKit/Call/VRLCallManagerProtocol.h.

enum VRLKitResultCode : int {
    // A 200 reply the kit cannot use: not a JSON object with a numeric
    // "responseHeader"."status", or a payload that lacks a needed field.
    VRL_RESULT_MALFORMED_REPLY = -1001,
    // The request was dropped unsent or unanswered because its worker pool
    // (or the process) shut down.
    VRL_RESULT_CANCELLED = -1002,
    // The kit is not registered (the REST facade was never initialised) or no
    // login manager exists.
    VRL_RESULT_NOT_REGISTERED = -1003,
};
