#include "VRLSdwan/platform/linux/XServerCheck.h"

#include <unistd.h>

#include "VRLSdwan/platform/linux/XServerProbe.h"
#include "VRLSdwan/platform/linux/XSetupWatch.h"

namespace vrl {
namespace platform {

XServerCheck::XServerCheck(const std::string& name) {
    if (XServerProbe::silentFor(name, kSetupAnswerBound)) {
        result_ = Result::kSilent;
        whySilent_ = "answered nothing within " + std::to_string(kSetupAnswerBound.count()) + " ms";
    } else {
        result_ = Result::kAnswered;
    }
}

XServerCheck::~XServerCheck() { release(); }

void XServerCheck::release() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

}  // namespace platform
}  // namespace vrl
