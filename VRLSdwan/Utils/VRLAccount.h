#pragma once
// The logged-in user's account: ids, the per-account key, the access token,
// the country code and two flags. A plain value type; copies are deep.

#include <cstdint>
#include <string>
#include <vector>

class VRLAccount {
public:
    VRLAccount() = default;
    explicit VRLAccount(int64_t userId) : uid(userId) {}

    static VRLAccount accountWithID(int64_t userId) { return VRLAccount(userId); }

    // Field-wise equality, specialAccountId included.
    bool operator==(const VRLAccount& o) const;
    bool operator!=(const VRLAccount& o) const { return !(*this == o); }

    // 0 means there is no account.
    int64_t uid = 0;
    // Registration id the user logged in with.
    int64_t rid = 0;
    // 32 bytes once logged in; empty before.
    std::vector<uint8_t> ikey;
    std::string atoken;
    std::string countryCode;
    // Carried along and archived; never interpreted.
    uint8_t extraFlag = 0;
    int8_t activated = 0;
    // Set only by the screen-share client's special-account login; not archived.
    int64_t specialAccountId = 0;
};
