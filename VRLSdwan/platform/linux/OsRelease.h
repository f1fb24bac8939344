#pragma once
// The distribution's name and version from os-release(5).

#include <map>
#include <string>

namespace vrl {
namespace platform {

// KEY=value pairs of an os-release text; quoted values are unquoted and
// their backslash escapes resolved. Malformed lines are skipped.
std::map<std::string, std::string> parseOsRelease(const std::string& text);

// /etc/os-release, else /usr/lib/os-release; empty when neither is readable.
std::map<std::string, std::string> readOsRelease();

// The running kernel's release (uname -r); empty on failure.
std::string kernelRelease();

}  // namespace platform
}  // namespace vrl
