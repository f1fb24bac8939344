#pragma once
// Process-wide record of the virtual UDP sockets that exist and their roles,
// so that sockets nobody released are reported when the process ends.

#include <cstddef>
#include <string>

namespace VirtualUdpSocketRegistry {

// Enters or overwrites a socket's entry ("unknown", "udp", "realtime-report", "signal", "test").
void enter(const void* socket, const char* role);
void remove(const void* socket);
// Sockets currently entered.
size_t count();
// The role of a socket's entry; empty when it has none.
std::string roleOfForTesting(const void* socket);

}  // namespace VirtualUdpSocketRegistry
