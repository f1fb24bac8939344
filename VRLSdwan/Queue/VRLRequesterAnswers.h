#pragma once
// The answers a kept frame has given, one record per member that asked for
// it: how many, and when the last one went. Each member's requests draw on
// its own record, so a member that asks for every frame as it is sent does
// not use up the answers of one whose loss is real. The records are few;
// when they are all taken, the one answered longest ago makes room, and that
// member starts afresh (what it can draw stays within the byte allowance
// every requester has).

#include <cstddef>
#include <cstdint>
#include <vector>

class VRLRequesterAnswers {
public:
    static constexpr size_t kMaxRequesters = 8;

    struct Record {
        long long requester = 0;
        uint8_t tries = 0;
        // When the last answer went; before the first, when the frame was sent.
        int64_t lastTime = 0;
    };

    // The requester's record; a new one has no answer and the frame's send time.
    Record& of(long long requester, int64_t sentTime);

private:
    std::vector<Record> records_;
};
