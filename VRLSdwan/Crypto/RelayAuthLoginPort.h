#pragma once
// What the relay authentication handler needs of the login: the active
// account's user id and access token, and a way to ask for a fresh token.
// The transport facade implements it over the login manager, which keeps the
// relay transport free of the login module.

#include <cstdint>
#include <string>

namespace Corbalith {

struct RelayAuthAccount {
    int64_t uid = 0;
    std::string atoken;
};

class RelayAuthLoginPort {
public:
    virtual ~RelayAuthLoginPort() = default;
    virtual RelayAuthAccount activeAccount() const = 0;
    virtual void refreshToken() = 0;
};

}  // namespace Corbalith
