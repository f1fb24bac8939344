#pragma once
// Turns the environment name an application registers with ("dev", "prod",
// "kelvodev", "kelvoprod" or a host name) into the API server's host and
// port. The four named hosts are settings (VRLHttpSettings), empty by
// default.

#include <string>

class VRLHttpOption {
public:
    // The named environment's host; any other text with a "." is the host
    // itself, without a ":port" suffix; anything else logs "env is error"
    // and gives "".
    static std::string getSdkServerDomain(std::string env);
    // 1443 for "dev", 443 for the other three names; for a host text the
    // number after its last ":" (443 when there is none or it is no int);
    // anything else logs "env is error" and gives 80.
    static int getSdkServerPort(std::string env);
};
