/*
 * Measures the nesting of raw JSON bytes in a flat loop and passes only text within the limit to
 * the nlohmann parser. A parser exception becomes a false result with an optional reason. The
 * string forms both end in the pointer-and-size parse().
 */
#include "VRLSdwan/Utils/VRLJsonGuard.h"

bool VRLJsonGuard::depthWithin(const char* data, size_t size, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            // The byte after a backslash is skipped whatever it is, so an escaped quote does not
            // end the string and expose later brackets to the count.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 2, "[[1]]" passes, while the third bracket of "[[[" returns false.
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Unbalanced closers are the parser's to refuse.
            --depth;
        }
    }
    return true;
}

bool VRLJsonGuard::parse(const char* data, size_t size, nlohmann::json& out, std::string* why, size_t maxDepth) {
    // Set before the depth test, so that its early return leaves no earlier value in `out`.
    out = nlohmann::json(nlohmann::json::value_t::discarded);
    if (data == nullptr) size = 0;
    if (!depthWithin(data, size, maxDepth)) {
        if (why) *why = "nested deeper than " + std::to_string(maxDepth) + " levels";
        return false;
    }
    try {
        out = nlohmann::json::parse(data, data + size);
        return true;
    } catch (const std::exception& e) {
        out = nlohmann::json(nlohmann::json::value_t::discarded);
        if (why) *why = e.what();
        return false;
    }
}

bool VRLJsonGuard::parse(const std::string& text, nlohmann::json& out, std::string* why, size_t maxDepth) {
    return parse(text.data(), text.size(), out, why, maxDepth);
}

nlohmann::json VRLJsonGuard::parseOrDiscarded(const std::string& text, size_t maxDepth) {
    nlohmann::json out;
    parse(text, out, nullptr, maxDepth);
    return out;
}
