#pragma once
// What the service said about the login elsewhere that ended this one.

#include <cstdint>
#include <string>

struct VRLKickInfo {
    // 1 when the service named the other login (the fields below are filled).
    int32_t reason = 0;
    int64_t kickTime = 0;
    std::string deviceName;
    std::string ip;
};
