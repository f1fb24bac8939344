#pragma once
// What the REST layer may write to the log about bodies and replies. Logs
// stay on disk and are uploaded to the service, so secrets never go there in
// the clear:
// - members whose name marks a secret (tokens, keys, passwords, signatures)
//   are shown masked;
// - a text holding a URL keeps its scheme, host and path up to the last "/";
//   the last path segment and the query, where push addresses carry their
//   stream keys, are replaced by "***".
// A reply that is not JSON is shown by its length only.

#include <string>

#include <nlohmann/json.hpp>

namespace vrl {

std::string jsonForLog(const nlohmann::json& value);
std::string replyForLog(const std::string& text);
std::string urlForLog(const std::string& url);

}  // namespace vrl
