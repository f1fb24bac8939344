#pragma once
// The kit's information report: kit version, process, operating system,
// processor, memory, screen, graphics and device id, one fact per line. It
// is written to the log once at registration, after the screen size was
// asked, and at the top of every new log file with the size known then. It
// reads process-wide facts only, asks no server and holds no secret.

#include <string>
#include <vector>

class VRLSdwan;

// The report; `sdk` is not used and may be null.
std::string printSDKinfo(const VRLSdwan* sdk);
// printSDKinfo(nullptr): the logger's header hook.
std::string getLogHeader();
// Asks the X server for the screen size, which the device facts keep for
// every later header, and then logs the report; on a thread of its own,
// handed to the thread reaper at once. Asked on the caller's thread, a
// server that takes connections and answers nothing would hold it for as
// long as the X answer check and the set-up watch wait (seconds); here only
// the report waits, and reads "unknown" then.
void logSDKinfo();
// The graphics text of the report: one entry as it is, otherwise every entry
// followed by ";".
std::string joinGpuInfo(const std::vector<std::string>& gpus);
