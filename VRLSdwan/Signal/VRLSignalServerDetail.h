#pragma once
// The registration record of one session relay of the signal channel: a
// relay path record with the count of signals received from the relay since
// the last statistics line.

#include <atomic>
#include <cstdint>

#include "VRLSdwan/Relay/VRLRelayDetail.h"

class VRLSignalServerDetail : public VRLRelayDetail {
public:
    using VRLRelayDetail::VRLRelayDetail;
    std::atomic<uint32_t> signalRecvCount{0};
};
