/*
 * When sigpipeHeldForLife() is true, zeroes errno for the scope, so the destructor can tell
 * whether anything set it and otherwise puts the caller's value back.
 */
#include "VRLSdwan/Utils/SigpipeCallScope.h"

#include <cerrno>

#include "VRLSdwan/Utils/SigpipeHold.h"

namespace vrl {

SigpipeCallScope::SigpipeCallScope() noexcept : heldForLife_(sigpipeHeldForLife()) {
    if (!heldForLife_) return;
    dropOwnSigpipe();
    callersErrno_ = errno;
    errno = 0;
}

SigpipeCallScope::~SigpipeCallScope() {
    if (!heldForLife_) return;
    if (errno != 0) {
        markOwnSigpipeMayBePending();
    } else {
        errno = callersErrno_;
    }
    holdSigpipeAgain();
}

}  // namespace vrl
