/*
 * Holds the process-wide sound-server port under a mutex. The first request creates a
 * PulseAudioClient, as does the next one after a null port was installed; callers that hold a
 * replaced port keep it alive.
 */
#include "VRLKit/platform/linux/PulseAudioPort.h"

#include "VRLKit/platform/linux/PulseAudioClient.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {
struct PortSlot {
    vrl::Mutex mutex;
    std::shared_ptr<PulseAudioPort> port VRL_GUARDED_BY(mutex);
};
PortSlot& portSlot() {
    static PortSlot slot;
    return slot;
}
}  // namespace

std::shared_ptr<PulseAudioPort> PulseAudioPort::shared() {
    PortSlot& slot = portSlot();
    vrl::LockGuard lock(slot.mutex);
    if (!slot.port) slot.port = std::make_shared<PulseAudioClient>();
    return slot.port;
}

void PulseAudioPort::installSharedForTesting(std::shared_ptr<PulseAudioPort> port) {
    PortSlot& slot = portSlot();
    vrl::LockGuard lock(slot.mutex);
    slot.port = std::move(port);
}
