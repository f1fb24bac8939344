/*
 * Measures the formatted text first, then writes it into a buffer of exactly that size; an empty
 * or failed format gives an empty string.
 */
#include "VRLKit/Call/StateMachine/VRLStateMachineText.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace vrl {

std::string formatText(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, again);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

}  // namespace vrl
