#pragma once
// Small steps the endpoint families share when they build a request.

#include <string>

#include <httplib.h>

#include "VRLSdwan/Http/corbalith/VRLRestRequest.h"
#include "VRLSdwan/VRLOption.h"

namespace vrl {

// "appId=" and the application id, encoded so that it cannot change the
// request (unchanged for ordinary ids).
std::string appIdQuery(const VRLOption& option);

// The path, then "?" and the query when the query is not empty.
std::string withQuery(const std::string& path, const std::string& query);

// {"Signature": signature of `signedText` with `key`}, plus {"atoken":
// token} when `token` is given.
httplib::Headers signedHeaders(const std::string& signedText, const std::string& key,
                               const std::string* token = nullptr);

RestRequest makeRestRequest(RestMethod method, const VRLOption& option, std::string url, httplib::Headers headers,
                            std::string body = std::string());

}  // namespace vrl
