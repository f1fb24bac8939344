/*
 * Turns os-release text into a map of keys and values, and asks uname for the kernel release. The
 * reader takes the first file it can read and hands its text to the parser, which checks the key
 * and unquotes the value line by line. A line that fails either step is dropped without affecting
 * the others.
 */
#include "VRLSdwan/platform/linux/OsRelease.h"

#include <sys/utsname.h>

#include <optional>
#include <sstream>

#include "VRLSdwan/platform/linux/ProcFs.h"

namespace vrl {
namespace platform {
namespace {

constexpr size_t kOsReleaseCap = 16 * 1024;

// A blank before the equals sign lands in the key and makes it invalid, so "NAME =x" is skipped.
bool validKey(const std::string& k) {
    if (k.empty()) return false;
    for (char c : k)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// A shell-style value: plain, "double quoted" with \" \\ \$ \` escapes, or
// 'single quoted'. None when a quote is not closed.
std::optional<std::string> unquote(const std::string& raw) {
    std::string out;
    if (raw.empty()) return out;
    const char q = raw[0];
    if (q != '"' && q != '\'') {
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            out.push_back(raw[i]);
        }
        return out;
    }
    for (size_t i = 1; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == q) {
            // The closing quote must be the last character; "a"b gives none.
            if (i + 1 != raw.size()) return std::nullopt;
            return out;
        }
        if (q == '"' && c == '\\' && i + 1 < raw.size()) {
            char n = raw[i + 1];
            // Before other characters the backslash stays, so \n inside double quotes remains two
            // characters.
            if (n == '"' || n == '\\' || n == '$' || n == '`') {
                out.push_back(n);
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> parseOsRelease(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        // Only the first equals sign splits the line: A=b=c gives the value b=c.
        size_t eq = line.find('=', b);
        if (eq == std::string::npos) continue;
        std::string key = line.substr(b, eq - b);
        if (!validKey(key)) continue;
        auto value = unquote(line.substr(eq + 1));
        if (!value) continue;
        // A repeated key keeps its last valid value.
        out[key] = std::move(*value);
    }
    return out;
}

std::map<std::string, std::string> readOsRelease() {
    // The first file that can be read decides, even when none of its lines parse; the second is
    // not merged in.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (auto text = readSmallFile(path, kOsReleaseCap)) return parseOsRelease(*text);
    return {};
}

std::string kernelRelease() {
    utsname u{};
    if (uname(&u) != 0) return std::string();
    return u.release;
}

}  // namespace platform
}  // namespace vrl
