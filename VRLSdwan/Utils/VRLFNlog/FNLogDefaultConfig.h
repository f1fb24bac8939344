#pragma once
// The configuration texts compiled into the library.

#include <string>

namespace FNLog {

// The logger's configuration: "$FLOGPATHPRE" (log directory) and
// "$STDOUTLEVEL" (console word) are filled in at start, "$PNAME" by the file
// naming rules.
const std::string& DefaultConfigText();
// The configuration used when the first one cannot start (or no log
// directory is set): no directories, so no files, and the console at
// "$STDOUTLEVEL" as in the first.
const std::string& FallbackConfigText();

}  // namespace FNLog
