#pragma once
// Test-only: selects the RFC 6330 HDPC matrix for one transfer object, so
// that its symbols can be compared with an independent RFC 6330
// implementation. The kit itself never calls this; its peers rely on the
// kit's own matrix.
//
// The switch names the transfer only as an opaque handle; the codec
// (nanorq.cpp) implements it. Callers include nanorq.h for the rest of the
// transfer's interface.

#include "VRLExternal/Raptor/precode.h"

struct nanorq;

void nanorq_set_hdpc_mode_for_tests(nanorq* rq, HdpcMode mode);
