#pragma once
// Relay lists of a call. The call record keeps (address, key) pairs; call
// signals carry two parallel text lists, "relays" and "pubkeys", the n-th key
// belonging to the n-th address, an empty key meaning none.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using VRLCallRelayList = std::vector<std::pair<std::string, std::string>>;

// Both outputs emptied first; `keys` ends empty when no key is set.
void splitpub(const VRLCallRelayList& pairs, std::vector<std::string>& addresses, std::vector<std::string>& keys);
// Missing keys become empty texts; true when no key is set.
bool mergepub(VRLCallRelayList& pairs, const std::vector<std::string>& addresses, const std::vector<std::string>& keys);

namespace VRLCallRelays {
// A relay list names where this device sends its media.
constexpr size_t kMaxRelays = 8;
// Drops every entry that is not a usable relay address (logged, escaped),
// then keeps the first kMaxRelays. Loopback and link-local addresses pass
// only while the facade allows local relays.
void keepUsable(VRLCallRelayList& relays, int64_t sessionId, const char* origin);
}  // namespace VRLCallRelays
