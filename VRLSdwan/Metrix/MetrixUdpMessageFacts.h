#pragma once
// The facts of one relay datagram that the metrics count: the relay socket
// fills it from the datagram it sent or received.

#include <cstdint>

#include "VRLSdwan/Utils/shared_buffer.h"

struct MetrixUdpMessageFacts {
    int type = 0;           // datagram type: 0 keep-alive, 20 audio, 30/31 video, 50/51 thumbnail, 60/62 data
    uint8_t tid = 0;        // path index
    uint16_t tseq = 0;      // transport sequence of the pair
    int64_t from = 0;       // sender's user id
    uint16_t sentTime = 0;  // low 16 bits of the sender's server-aligned send time
    int internalSize = 0;   // encoded size of the datagram
    shared_const_buffer extra;  // relay-appended entries (uplink reports)

    // The wire size every counter uses: encoded size plus 28, in 16 bits.
    uint16_t wireSize() const { return static_cast<uint16_t>(internalSize + kWireOverhead); }
    static constexpr int kWireOverhead = 28;
};
