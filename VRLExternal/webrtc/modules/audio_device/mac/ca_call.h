#pragma once
// Logging of failed hardware-layer calls: "Error in " + the call's text +
// ": " + the status's four characters. The texts are fixed, so they are
// given with each call rather than derived from our own code.

#include "VRLExternal/webrtc/hal/AudioHal.h"
#include "VRLExternal/webrtc/rtc_base/logging.h"

#define VRL_CA_LOG_ERR(sev, text, err) RTC_LOG(sev) << "Error in " << (text) << ": " << rtc::FourCharCode(err)

// Evaluates `expr`; on failure logs at error severity and returns -1.
#define VRL_CA_RETURN_ON_ERR(text, expr)                 \
    do {                                                 \
        const ::vrl::hal::Status vrlErr_ = (expr);       \
        if (vrlErr_ != ::vrl::hal::kNoError) {           \
            VRL_CA_LOG_ERR(LS_ERROR, text, vrlErr_);     \
            return -1;                                   \
        }                                                \
    } while (0)

// Evaluates `expr`; on failure logs at the given severity and goes on.
#define VRL_CA_LOG_ON_ERR(sev, text, expr)               \
    do {                                                 \
        const ::vrl::hal::Status vrlErr_ = (expr);       \
        if (vrlErr_ != ::vrl::hal::kNoError) {           \
            VRL_CA_LOG_ERR(sev, text, vrlErr_);          \
        }                                                \
    } while (0)
