/*
 * Keeps the process-wide count of live capturers by client type. Construction counts under
 * kTransient, SetClientType moves the count, and destruction takes it from whatever type is then
 * current.
 */
#include "OXKit/ScreenRecorder/screen/VRLScreenCaptureImpl.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::array<std::atomic<int32_t>, VRLScreenCaptureImpl::kClientTypes> VRLScreenCaptureImpl::ref_count_{};

namespace {
// Guards the table index: types 0 to 5 are valid, and IncRef and DecRef ignore others.
bool ValidType(int type) { return type >= 0 && type < VRLScreenCaptureImpl::kClientTypes; }
}  // namespace

VRLScreenCaptureImpl::VRLScreenCaptureImpl(VRLVideoCapture* owner) : VRLVideoCaptureNativeImpl(owner) {
    IncRef(kTransient);
    VRL_LOGI("this: %p, %s", static_cast<void*>(this), RefCount().c_str());
}

VRLScreenCaptureImpl::~VRLScreenCaptureImpl() {
    DecRef(client_type_.load());
    VRL_LOGI("this: %p, %s", static_cast<void*>(this), RefCount().c_str());
}

void VRLScreenCaptureImpl::SetClientType(int type) {
    if (!ValidType(type)) {
        VRL_LOGE("this: %p, unknown client type: %d", static_cast<void*>(this), type);
        return;
    }
    // The exchange hands each caller exactly the type it replaced, so concurrent calls never take
    // back the same step twice and the totals come out right.
    const int current = client_type_.exchange(type);
    if (current != type) {
        DecRef(current);
        IncRef(type);
        OnClientTypeChanged(type);
    }
    VRL_LOGI("this: %p, %s", static_cast<void*>(this), RefCount().c_str());
}

void VRLScreenCaptureImpl::IncRef(int type) {
    if (ValidType(type)) ref_count_[type].fetch_add(1);
}

void VRLScreenCaptureImpl::DecRef(int type) {
    if (ValidType(type)) ref_count_[type].fetch_sub(1);
}

bool VRLScreenCaptureImpl::HasOneRef(int type) { return RefCountOf(type) > 0; }

int VRLScreenCaptureImpl::RefCountOf(int type) { return ValidType(type) ? ref_count_[type].load() : 0; }

std::string VRLScreenCaptureImpl::RefCount() {
    std::string text;
    // Each entry is loaded on its own, so the text is not one snapshot while other threads change
    // the table.
    for (int type = 0; type < kClientTypes; ++type) {
        text += "type: (" + std::to_string(type) + ", " + std::to_string(ref_count_[type].load()) + "), ";
    }
    return text;
}
