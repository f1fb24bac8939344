// The jitter buffer's reports to the call-quality collector.
#include "VRLKit/Audio/VRLJitterBuffer.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"

// Passes queue length, loss rate and sequence log to the collector under uid_. With no collector
// set, a report is dropped, not kept. Callers hold lock_.
void VRLJitterBuffer::reportJitterLength(int frames) {
    if (callQuality_) callQuality_->setJitterLength(frames, uid_);
}

void VRLJitterBuffer::reportLossRate(int lostPer100) {
    if (callQuality_) callQuality_->setJitterButterRate(lostPer100, uid_);
}

void VRLJitterBuffer::reportSequenceLog(const std::string& text) {
    if (callQuality_) callQuality_->reportAudioSeqs(uid_, text);
}
