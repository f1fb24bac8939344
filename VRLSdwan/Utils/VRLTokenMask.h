#pragma once
// Secrets go to the log only in this masked form: the part from n/5 for
// 3n/5 characters is replaced by eight stars, so a line still tells two
// tokens apart without giving one away.

#include <string>

namespace vrl {

std::string maskToken(const std::string& token);

}  // namespace vrl
