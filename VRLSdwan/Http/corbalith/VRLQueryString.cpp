/*
 * Builds query text by percent-encoding each byte that a character test does not keep. Both
 * encoders share one loop and differ only in that test; paramsToQuery joins its pairs with the
 * stricter one.
 */
#include "VRLSdwan/Http/corbalith/VRLQueryString.h"

#include <cstring>

#include "VRLSdwan/Utils/VRLHex.h"

namespace vrl {

namespace {

bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Query characters with no special meaning to a query parser: the
// unreserved set and the sub-delimiters except "&", "=", "+", plus ":", "@",
// "/" and "?".
bool keptInValue(unsigned char c) { return isAlnum(c) || (c != 0 && std::strchr("-._~!$'()*,;:@/?", c)); }

// strchr also finds a string's closing zero, so without the c != 0 test a zero byte would pass
// unencoded.
bool keptInParam(unsigned char c) { return isAlnum(c) || (c != 0 && std::strchr("-_.!~*'()", c)); }

template <typename Keep>
std::string percentEncode(const std::string& value, Keep keep) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            VRLHex::append(out, c, VRLHex::Case::Upper);
        }
    }
    return out;
}

}  // namespace

std::string encodeQueryValue(const std::string& value) { return percentEncode(value, keptInValue); }

std::string encodeQueryParam(const std::string& value) { return percentEncode(value, keptInParam); }

std::string paramsToQuery(const std::multimap<std::string, std::string>& params) {
    std::string query;
    for (const auto& kv : params) {
        if (!query.empty()) query += '&';
        // Keys are written as they stand and must already suit a query; only values are encoded:
        // a="1 2" and b="x" give a=1%202&b=x.
        query += kv.first;
        query += '=';
        query += encodeQueryParam(kv.second);
    }
    return query;
}

}  // namespace vrl
