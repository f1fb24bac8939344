#pragma once
// The configuration texts compiled into the library.

#include <string>

namespace FNLog {

// The logger's configuration: "$FLOGPATHPRE" (log directory) and
// "$STDOUTLEVEL" (console word) are filled in at start, "$PNAME" by the file
// naming rules.
const std::string& DefaultConfigText();
// The configuration used when the first one cannot start: no directories,
// files in the working directory.
const std::string& FallbackConfigText();

}  // namespace FNLog
