#pragma once
// Routes the echo-cancellation library's own log lines into the kit's logger.

namespace vrl {

// Installs the sink once per process (later calls do nothing) and silences the
// library's direct output to standard error.
void installTgOwtLogSink();

}  // namespace vrl
