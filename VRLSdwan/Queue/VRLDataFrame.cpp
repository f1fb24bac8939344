/*
 * Logs a held packet whose symbol size differs from the first one's; needs a non-empty frame.
 */
#include "VRLSdwan/Queue/VRLDataFrame.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

void VRLDataFrame::logMismatch(size_t i) const {
    VRL_LOG_SAMPLED(VRL_LOGW, "frame seq:%d的packet symbol size有不一致，%d %d", packets.front()->seqid, packets.front()->symSize,
             packets[i]->symSize);
}
