#pragma once
// What the REST layer may write to the log about bodies and replies. Logs
// stay on disk and are uploaded to the service, so secrets never go there in
// the clear:
// - members whose name marks a secret (tokens, keys, passwords, signatures)
//   are shown masked;
// - a push address (rtmp, rtmps, srt) is shown as the live push shows it
//   (LivePushUrl::redact): scheme, host, port and application at most;
// - any other text holding a URL loses its user and password, and keeps its
//   scheme, host and path up to the last part that is not empty; that part
//   and the query are replaced by "***".
// A reply that is not JSON is shown by its length only.

#include <string>

#include <nlohmann/json.hpp>

namespace vrl {

std::string jsonForLog(const nlohmann::json& value);
std::string replyForLog(const std::string& text);
std::string urlForLog(const std::string& url);

}  // namespace vrl
