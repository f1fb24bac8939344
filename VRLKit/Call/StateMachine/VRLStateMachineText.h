#pragma once
// printf-style formatting into a std::string for the machine's texts.

#include <string>

namespace vrl {

std::string formatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vrl
