#pragma once
// The registration option: which application the kit speaks for and which
// service deployment it talks to.

#include <string>
#include <utility>

class VRLOption {
public:
    VRLOption() = default;
    VRLOption(std::string appID, std::string appSecret)
        : appID(std::move(appID)), appSecret(std::move(appSecret)) {}

    static VRLOption optionWithAppID(const std::string& appID) { return VRLOption(appID, ""); }
    static VRLOption optionWithAppIDAndSecret(const std::string& appID, const std::string& appSecret) {
        return VRLOption(appID, appSecret);
    }

    // Sent as "appId" with every request.
    std::string appID;
    // Key of every request signature; may be empty.
    std::string appSecret;
    // Environment name ("dev", "prod", ... or a host name); selects the API server.
    std::string env;
};
