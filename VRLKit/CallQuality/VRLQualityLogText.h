#pragma once
// Text from peers or devices made safe for one log line: bytes outside
// printable ASCII become "\xNN", backslashes double, and the text is cut at a
// length so a reply cannot flood the log.

#include <cstddef>
#include <string>

namespace VRLQualityLogText {

std::string escape(const std::string& text, size_t maxBytes);

}  // namespace VRLQualityLogText
