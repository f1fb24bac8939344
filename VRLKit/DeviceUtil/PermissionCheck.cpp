#include "VRLKit/DeviceUtil/PermissionCheck.h"

#include <mutex>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

std::mutex& sourceMutex() {
    static std::mutex m;
    return m;
}
PermissionCheck::StatusSource& source() {
    static PermissionCheck::StatusSource s;
    return s;
}

// The known values map to themselves; anything else is refused
// rather than read past the table.
constexpr int typeArray[] = {0, 1, 2, 3};

int query(bool isVideo, bool request) {
    PermissionCheck::StatusSource s;
    {
        std::lock_guard<std::mutex> lock(sourceMutex());
        s = source();
    }
    const int status = s ? s(isVideo, request) : PermissionCheck::kAuthorized;
    if (status < 0 || status >= static_cast<int>(sizeof typeArray / sizeof typeArray[0])) {
        VRL_LOGW("unknown %s permission status %d: denied", isVideo ? "camera" : "microphone", status);
        return PermissionCheck::kDenied;
    }
    return typeArray[status];
}

}  // namespace

int PermissionCheck::hasCameraPermission(bool request) { return query(true, request); }
int PermissionCheck::hasMicphonePermission(bool request) { return query(false, request); }
bool PermissionCheck::accessCamera(const std::string&) { return hasCameraPermission(false) == kAuthorized; }
bool PermissionCheck::accessMicphone(const std::string&) { return hasMicphonePermission(false) == kAuthorized; }

void PermissionCheck::setStatusSourceForTesting(StatusSource s) {
    std::lock_guard<std::mutex> lock(sourceMutex());
    source() = std::move(s);
}
