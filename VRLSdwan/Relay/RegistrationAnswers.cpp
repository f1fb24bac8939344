#include "VRLSdwan/Relay/RegistrationAnswers.h"

void RegistrationAnswers::noteSent(int64_t steadyMs) {
    dropExpired(steadyMs);
    if (sentMs_.size() >= kMaxAwaited) sentMs_.pop_front();
    sentMs_.push_back(steadyMs);
}

bool RegistrationAnswers::take(int64_t steadyMs) {
    dropExpired(steadyMs);
    if (sentMs_.empty()) return false;
    sentMs_.pop_front();
    return true;
}

size_t RegistrationAnswers::awaited(int64_t steadyMs) {
    dropExpired(steadyMs);
    return sentMs_.size();
}

void RegistrationAnswers::dropExpired(int64_t steadyMs) {
    // A clock that went back (a test switched time lines) leaves nothing
    // awaited from the other line either.
    while (!sentMs_.empty() && (steadyMs - sentMs_.front() > kWindowMs || steadyMs < sentMs_.front()))
        sentMs_.pop_front();
}
