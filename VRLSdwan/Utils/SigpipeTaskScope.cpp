/*
 * Zeroes errno around a call so that any value left afterwards marks a possible SIGPIPE for the
 * next drop; without a lifelong hold it does nothing.
 */
#include "VRLSdwan/Utils/SigpipeTaskScope.h"

#include <cerrno>

#include "VRLSdwan/Utils/SigpipeHold.h"

namespace vrl {

SigpipeTaskScope::SigpipeTaskScope() noexcept : heldForLife_(sigpipeHeldForLife()) {
    if (!heldForLife_) return;
    dropOwnSigpipe();
    callersErrno_ = errno;
    errno = 0;
}

SigpipeTaskScope::~SigpipeTaskScope() {
    if (!heldForLife_) return;
    if (errno != 0) {
        markOwnSigpipeMayBePending();
    } else {
        errno = callersErrno_;
    }
    holdSigpipeAgain();
}

}  // namespace vrl
