/*
 * Answers permission questions from a replaceable source function, or with authorised when none is
 * set. The public checks all go through query, which tells camera from microphone by a flag and
 * turns values outside the table into denied.
 */
#include "VRLKit/DeviceUtil/PermissionCheck.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

struct SourceSlot {
    vrl::Mutex mutex;
    PermissionCheck::StatusSource source VRL_GUARDED_BY(mutex);
};
SourceSlot& sourceSlot() {
    static SourceSlot slot;
    return slot;
}

// The known values map to themselves; anything else is refused
// rather than read past the table.
constexpr int typeArray[] = {0, 1, 2, 3};

int query(bool isVideo, bool request) {
    PermissionCheck::StatusSource s;
    {
        SourceSlot& slot = sourceSlot();
        vrl::LockGuard lock(slot.mutex);
        // Copied under the lock and called after its release, so a source may itself call
        // setStatusSourceForTesting without a deadlock.
        s = slot.source;
    }
    const int status = s ? s(isVideo, request) : PermissionCheck::kAuthorized;
    // The table has four entries, so 0 to 3 pass, while -1 or 4 is logged and becomes 2.
    if (status < 0 || status >= static_cast<int>(sizeof typeArray / sizeof typeArray[0])) {
        VRL_LOGW("unknown %s permission status %d: denied", isVideo ? "camera" : "microphone", status);
        return PermissionCheck::kDenied;
    }
    return typeArray[status];
}

}  // namespace

int PermissionCheck::hasCameraPermission(bool request) { return query(true, request); }
int PermissionCheck::hasMicphonePermission(bool request) { return query(false, request); }
// Passes false for request; restricted and not determined both count as no access.
bool PermissionCheck::accessCamera(const std::string&) { return hasCameraPermission(false) == kAuthorized; }
bool PermissionCheck::accessMicphone(const std::string&) { return hasMicphonePermission(false) == kAuthorized; }

void PermissionCheck::setStatusSourceForTesting(StatusSource s) {
    SourceSlot& slot = sourceSlot();
    vrl::LockGuard lock(slot.mutex);
    slot.source = std::move(s);
}
