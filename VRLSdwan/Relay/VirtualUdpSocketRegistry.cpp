/*
 * Maps a socket's address to its role text under one mutex that every function here takes, so
 * callers on several threads never see a half-changed map. The address is only a key and is never
 * followed, so a late remove, after a new socket got the same address, would erase the new
 * socket's entry.
 */
#include "VRLSdwan/Relay/VirtualUdpSocketRegistry.h"

#include <cstdlib>
#include <unordered_map>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

struct Registry {
    vrl::Mutex mutex;
    std::unordered_map<const void*, std::string> entries VRL_GUARDED_BY(mutex);
};

void reportAtExit();

// Built on first use and never destroyed, so sockets that static objects own
// can still leave it during exit; what is left is reported when exit begins.
Registry& registry() {
    static Registry* const r = [] {
        // The initialiser of a function's static runs once even when several threads arrive
        // together, so the report is registered a single time, and not at all when no socket was
        // ever entered.
        std::atexit(reportAtExit);
        return new Registry;
    }();
    return *r;
}

void reportAtExit() {
    auto& r = registry();
    vrl::LockGuard lk(r.mutex);
    for (const auto& [socket, role] : r.entries)
        VRL_LOGE("ClientVirtualUdpSocket %p %s hasn't been released", socket, role.c_str());
}

}  // namespace

void VirtualUdpSocketRegistry::enter(const void* socket, const char* role) {
    auto& r = registry();
    vrl::LockGuard lk(r.mutex);
    r.entries[socket] = role;
}

void VirtualUdpSocketRegistry::remove(const void* socket) {
    auto& r = registry();
    vrl::LockGuard lk(r.mutex);
    r.entries.erase(socket);
    if (r.entries.empty()) VRL_LOGI("All ClientVirtualUdpSocket are released");
}

size_t VirtualUdpSocketRegistry::count() {
    auto& r = registry();
    vrl::LockGuard lk(r.mutex);
    return r.entries.size();
}

std::string VirtualUdpSocketRegistry::roleOfForTesting(const void* socket) {
    auto& r = registry();
    vrl::LockGuard lk(r.mutex);
    const auto it = r.entries.find(socket);
    return it == r.entries.end() ? std::string() : it->second;
}
