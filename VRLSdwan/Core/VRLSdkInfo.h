#pragma once
// The kit's information report: kit version, process, operating system,
// processor, memory, screen, graphics and device id, one fact per line. It
// is written to the log once at registration and at the top of every new log
// file. It reads process-wide facts only and holds no secret.

#include <string>
#include <vector>

class VRLSdwan;

// The report; `sdk` is not used and may be null.
std::string printSDKinfo(const VRLSdwan* sdk);
// printSDKinfo(nullptr): the logger's header hook.
std::string getLogHeader();
// The graphics text of the report: one entry as it is, otherwise every entry
// followed by ";".
std::string joinGpuInfo(const std::vector<std::string>& gpus);
