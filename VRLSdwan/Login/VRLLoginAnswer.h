#pragma once
// A login or refresh answer of the service, read and checked whole before
// anything of the account changes: the glue turns the payload into this
// value, and the manager applies it under its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct VRLLoginAnswer {
    // Which fields an answer must carry.
    struct Needs {
        bool uid = false;
        bool ikey = false;
        bool stimestamp = false;
    };
    // Longest auto-refresh delay: 6 hours.
    static constexpr uint64_t kMaxRefreshDelayMs = 21600000;

    // The auto-refresh delay for "expire" seconds: the seconds times 1000 as
    // the unsigned delay the manager caps at kMaxRefreshDelayMs. A negative
    // lifetime therefore arms the longest delay.
    uint64_t refreshDelayMs() const;

    int64_t uid = 0;
    // The encrypted per-account key, hexadecimal (at least 64 digits).
    std::string ikeyHex;
    std::string atoken;
    int8_t activated = 0;
    int64_t expireSec = 0;
    // The server's clock in ms.
    int64_t stimestamp = 0;
};

// The outcome of reading an answer: the answer, or the name of the first
// field that is missing or of another type.
struct VRLLoginAnswerReading {
    std::optional<VRLLoginAnswer> answer;
    const char* refused = nullptr;
};

// Reads and checks `payload`. Never throws: an unreadable payload is
// refused as "payload".
VRLLoginAnswerReading readLoginAnswer(const std::shared_ptr<const nlohmann::json>& payload,
                                      VRLLoginAnswer::Needs needs);

// What an accepted login changes in the manager's account.
struct VRLLoginGrant {
    int64_t uid = 0;
    int64_t rid = 0;
    std::vector<uint8_t> ikey;
    std::string atoken;
    int8_t activated = 0;
    // Unset: the account keeps its country code.
    std::optional<std::string> countryCode;
};
