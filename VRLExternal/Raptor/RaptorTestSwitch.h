#pragma once
// Test-only: selects the RFC 6330 HDPC matrix for one transfer object, so
// that its symbols can be compared with an independent RFC 6330
// implementation. The kit itself never calls this; its peers rely on the
// kit's own matrix.

#include "VRLExternal/Raptor/nanorq.h"
#include "VRLExternal/Raptor/precode.h"

void nanorq_set_hdpc_mode_for_tests(nanorq* rq, HdpcMode mode);
