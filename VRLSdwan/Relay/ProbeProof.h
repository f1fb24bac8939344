#pragma once
// What a proven answer to a probe echoed: the sequence pair of the probe it
// answers (the prober's own turn sequence, then the member's) and that
// probe's nonce. An answer proves a path only while all three are still the
// prober's current ones.

#include <cstdint>

struct ProbeProof {
    int32_t ownSeq = 0;
    int32_t peerSeq = 0;
    uint64_t nonce = 0;
};
