#pragma once
// Request bodies: one JSON object serialised compactly, keys in ascending
// byte order (the object type is an ordered map), only the quotation mark,
// the reverse solidus and control characters escaped, other text written as
// its UTF-8 bytes. Bytes that are not valid UTF-8 are replaced by U+FFFD
// instead of failing, so outside text can never abort a request on the
// caller's thread. The text is made once; the same bytes are signed and sent.

#include <string>

#include <nlohmann/json.hpp>

namespace vrl {

std::string compactJson(const nlohmann::json& value);

}  // namespace vrl
