#pragma once
// What the metrics count of a relay datagram, taken from the datagram itself.

#include "VRLSdwan/Metrix/MetrixUdpMessageFacts.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"

inline MetrixUdpMessageFacts metrixFactsOf(const VRLUdpMessage& m) {
    MetrixUdpMessageFacts f;
    f.type = static_cast<int>(m.type);
    f.tid = m.tid;
    f.tseq = m.tseq;
    f.from = m.from;
    f.sentTime = m.sentTime;
    f.internalSize = m.internalSize();
    f.extra = m.extra;
    return f;
}
