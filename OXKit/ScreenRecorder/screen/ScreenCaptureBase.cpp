/*
 * Tracks how many capturers exist and logs each change.
 */
#include "OXKit/ScreenRecorder/screen/ScreenCaptureBase.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::atomic<int> ScreenCaptureBase::ref_count_{0};

ScreenCaptureBase::ScreenCaptureBase() {
    // The log statement does the counting itself; removing it would freeze ref_count_.
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++ref_count_);
}

ScreenCaptureBase::~ScreenCaptureBase() {
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), --ref_count_);
}
