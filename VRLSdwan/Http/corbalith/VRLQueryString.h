#pragma once
// Query texts of the REST requests.
//
// Two encodings:
// - encodeQueryValue keeps every character that a query may carry without
//   changing its meaning and percent-encodes the rest ("&", "=", "+", "#",
//   "%", space, controls, non-ASCII ...). Ordinary values (ids, ip:port
//   texts) pass unchanged, and no value can add a parameter, end the query
//   or break the request line.
// - encodeQueryParam is the HTTP library's parameter encoding: letters,
//   digits and - _ . ! ~ * ' ( ) stay, every other byte becomes "%XX".

#include <map>
#include <string>

namespace vrl {

std::string encodeQueryValue(const std::string& value);
std::string encodeQueryParam(const std::string& value);

// Parameters in ascending byte order of their keys (equal keys keep their
// insertion order), written key=value joined by "&", values encoded with
// encodeQueryParam.
std::string paramsToQuery(const std::multimap<std::string, std::string>& params);

}  // namespace vrl
