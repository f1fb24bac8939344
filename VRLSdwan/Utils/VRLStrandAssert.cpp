/*
 * Reports a strand violation to the log and to standard error, then aborts; the log is flushed
 * first because abort() runs no exit handlers.
 */
#include "VRLSdwan/Utils/VRLStrandAssert.h"

#include <cstdio>
#include <cstdlib>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrl {

void strandAssertFailed(const char* strand, const char* function, const char* file, int line) {
    VRL_LOGE("%s must run on %s (%s:%d)", function, strand, file, line);
    flush_fn_log();
    std::fprintf(stderr, "%s must run on %s (%s:%d)\n", function, strand, file, line);
    std::abort();
}

}  // namespace vrl
