#include "VRLKit/platform/linux/PulseAudioPort.h"

#include <mutex>

#include "VRLKit/platform/linux/PulseAudioClient.h"

namespace {
std::mutex& portMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<PulseAudioPort>& portSlot() {
    static std::shared_ptr<PulseAudioPort> port;
    return port;
}
}  // namespace

std::shared_ptr<PulseAudioPort> PulseAudioPort::shared() {
    std::lock_guard<std::mutex> lock(portMutex());
    auto& slot = portSlot();
    if (!slot) slot = std::make_shared<PulseAudioClient>();
    return slot;
}

void PulseAudioPort::installShared(std::shared_ptr<PulseAudioPort> port) {
    std::lock_guard<std::mutex> lock(portMutex());
    portSlot() = std::move(port);
}
