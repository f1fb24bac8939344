/*
 * Converts relay lists between address and key pairs and the two parallel lists of a signal, and
 * reduces a received list to what a call may use. Position is the only link between an address and
 * its key, so both conversions keep the order.
 */
#include "VRLKit/Call/VRLCallRelays.h"

#include "VRLSdwan/Core/VRLRelayAddressCheck.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

void splitpub(const VRLCallRelayList& pairs, std::vector<std::string>& addresses, std::vector<std::string>& keys) {
    addresses.clear();
    keys.clear();
    bool anyKey = false;
    for (const auto& p : pairs) {
        addresses.push_back(p.first);
        keys.push_back(p.second);
        anyKey = anyKey || !p.second.empty();
    }
    // A partly keyed list keeps its empty texts, so that "k" in second place still belongs to the
    // second address.
    if (!anyKey) keys.clear();
}

bool mergepub(VRLCallRelayList& pairs, const std::vector<std::string>& addresses, const std::vector<std::string>& keys) {
    pairs.clear();
    bool noKey = true;
    for (size_t i = 0; i < addresses.size(); ++i) {
        // The addresses set the length: surplus keys are ignored, and two addresses with one key
        // give the second an empty key.
        pairs.emplace_back(addresses[i], i < keys.size() ? keys[i] : std::string());
        noKey = noKey && pairs.back().second.empty();
    }
    return noKey;
}

void VRLCallRelays::keepUsable(VRLCallRelayList& relays, int64_t sessionId, const char* origin) {
    const bool allowLocal = VRLSdwan::allowLocalRelays();
    for (auto it = relays.begin(); it != relays.end();) {
        if (VRLRelayAddressCheck::usable(it->first, allowLocal)) {
            ++it;
            continue;
        }
        VRL_LOGW("session %lld: relay \"%s\" from %s dropped", static_cast<long long>(sessionId),
                 VRLLogText::escape(it->first).c_str(), origin);
        it = relays.erase(it);
    }
    // Counted after the filtering, so bad entries take no place: ten relays with three unusable
    // leave seven, and nothing is cut.
    if (relays.size() > kMaxRelays) {
        VRL_LOGW("session %lld: %s named %d relays, keeping the first %d", static_cast<long long>(sessionId), origin,
                 static_cast<int>(relays.size()), static_cast<int>(kMaxRelays));
        relays.resize(kMaxRelays);
    }
}
