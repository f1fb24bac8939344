// The jitter buffer's reports to the call-quality collector, kept in one
// place: the collector is linked in once its module is part of the build.
#include "VRLKit/Audio/VRLJitterBuffer.h"

void VRLJitterBuffer::reportJitterLength(int frames) { (void)frames; }

void VRLJitterBuffer::reportLossRate(int lostPer100) { (void)lostPer100; }

void VRLJitterBuffer::reportSequenceLog(const std::string& text) { (void)text; }
