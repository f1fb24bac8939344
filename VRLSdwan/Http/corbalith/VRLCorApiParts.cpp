/*
 * Turns an option, a path, a signed text and a body into a RestRequest that the endpoint code can
 * queue. The caller chooses the text to sign, so it must match what the caller then sends.
 */
#include "VRLSdwan/Http/corbalith/VRLCorApiParts.h"

#include "VRLSdwan/Http/corbalith/VRLQueryString.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"

namespace vrl {

std::string appIdQuery(const VRLOption& option) { return "appId=" + encodeQueryValue(option.appID); }

std::string withQuery(const std::string& path, const std::string& query) {
    return query.empty() ? path : path + "?" + query;
}

httplib::Headers signedHeaders(const std::string& signedText, const std::string& key, const std::string* token) {
    httplib::Headers headers;
    headers.emplace("Signature", VRLCommonUtil::signature(signedText, key));
    // A null pointer omits the header; an empty token still adds one.
    if (token != nullptr) headers.emplace("atoken", *token);
    return headers;
}

RestRequest makeRestRequest(RestMethod method, const VRLOption& option, std::string url, httplib::Headers headers,
                            std::string body) {
    RestRequest req;
    req.method = method;
    req.env = option.env;
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return req;
}

}  // namespace vrl
