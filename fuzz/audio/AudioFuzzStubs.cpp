// Stand-ins for the fuzz target: no call-quality collector behind the
// jitter buffer's reports.
#include <string>

#include "VRLKit/Audio/VRLJitterBuffer.h"

void VRLJitterBuffer::reportJitterLength(int) {}
void VRLJitterBuffer::reportLossRate(int) {}
void VRLJitterBuffer::reportSequenceLog(const std::string&) {}
