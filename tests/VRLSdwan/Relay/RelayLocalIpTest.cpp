// Which interface's address the relays are told: the exact names first, then
// wired and wireless prefixes, then tunnels, then the first key.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "VRLSdwan/Relay/RelayLocalIp.h"

namespace {

std::map<std::string, Corbalith::networkInfo> tableOf(const std::vector<std::string>& keys) {
    std::map<std::string, Corbalith::networkInfo> t;
    for (const auto& k : keys) t[k] = Corbalith::networkInfo{"addr-of-" + k, "", "", k};
    return t;
}

}  // namespace

TEST(RelayLocalIp, InterfacePreference) {
    struct Case {
        std::vector<std::string> keys;
        std::string chosen;
    };
    const Case cases[] = {
        {{"docker0/ipv4", "en0/ipv4", "eth0"}, "en0/ipv4"},
        {{"eth1/ipv4", "eth0"}, "eth0"},
        {{"docker0/ipv4", "enp3s0/ipv4"}, "enp3s0/ipv4"},
        // A laptop on Wi-Fi beside a container bridge.
        {{"docker0/ipv4", "wlp3s0/ipv4"}, "wlp3s0/ipv4"},
        {{"virbr0/ipv4", "wlan0/ipv4"}, "wlan0/ipv4"},
        // Wired before wireless whatever the key order.
        {{"enp0s31f6/ipv4", "wlp3s0/ipv4"}, "enp0s31f6/ipv4"},
        {{"eth2/ipv4", "wlp3s0/ipv4"}, "eth2/ipv4"},
        {{"docker0/ipv4", "tun0/ipv4"}, "tun0/ipv4"},
        {{"br-1/ipv4", "docker0/ipv4"}, "br-1/ipv4"},
    };
    for (const auto& c : cases) {
        const auto table = tableOf(c.keys);
        const auto* chosen = relaylocalip::chooseInterface(table);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->name, c.chosen) << c.keys.front();
    }
    EXPECT_EQ(relaylocalip::chooseInterface({}), nullptr);
}
