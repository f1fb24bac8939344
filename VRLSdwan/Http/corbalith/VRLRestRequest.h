#pragma once
// One REST request from the moment it is queued until its completion has
// been called: what the request task sends, and the guard that calls the
// caller's completion exactly once.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "VRLSdwan/Http/corbalith/HttpCompletion.h"

namespace vrl {

// Calls a completion at most once, never lets it throw into a worker
// thread, and answers VRL_RESULT_CANCELLED when it is destroyed uncalled (a
// request task that its pool dropped unsent).
class CompletionOnce {
public:
    CompletionOnce(HttpCompletion completion, const char* funcName);
    ~CompletionOnce();
    CompletionOnce(const CompletionOnce&) = delete;
    CompletionOnce& operator=(const CompletionOnce&) = delete;

    // Success: (header, status, response, 0). `reply` only feeds the log line
    // of a throwing completion.
    void succeed(std::shared_ptr<nlohmann::json> header, int status, std::shared_ptr<nlohmann::json> response,
                 const std::string& reply);
    // Failure: (null, code, null, code).
    void fail(int code);
    // Any other argument set, for the few answers with arguments of their own
    // (the log upload of a file that cannot be opened, the fixed answer).
    void finish(std::shared_ptr<nlohmann::json> header, int status, std::shared_ptr<nlohmann::json> response,
                int code, const std::string& reply = std::string());
    bool called() const { return called_.load(); }

    // An HttpCompletion that forwards to this guard; valid while it lives.
    HttpCompletion forwarder();

private:
    bool claim();

    HttpCompletion completion_;
    const char* funcName_;
    std::atomic<bool> called_{false};
};

// Time-outs of every request but the log upload, whose caller gives its own.
constexpr int kRestConnectMs = 8000;
constexpr int kRestIoMs = 15000;

enum class RestMethod { Get, Post, Upload };

// Which reply line a request writes (always redacted, vrl::replyForLog).
enum class RestReplyLog {
    None,
    RespBeforeParse,   // "resp ret:%s" as the reply arrives
    RespAfterStatus,   // "resp ret:%s" once the status has been read
    PostBeforeParse,   // "post ret:%s" as the reply arrives
};

struct RestRequest {
    RestMethod method = RestMethod::Get;
    std::string env;
    // The live server's production route: port 443 whatever the environment
    // text says (every environment but "dev" and "kelvodev").
    bool liveServerRoute = false;
    // URL: path, then "?" and the query when there is one.
    std::string url;
    httplib::Headers headers;
    std::string body;
    int connectMs = kRestConnectMs;
    int ioMs = kRestIoMs;
    RestReplyLog replyLog = RestReplyLog::None;
    // Log the route ("product" / "dev or kelvo") before sending.
    bool logRoute = false;
    // Streaming upload of `filePath` as the content of `items`' first entry.
    std::string filePath;
    httplib::MultipartFormDataItems items;
};

// Host and port for a request of environment `env`.
std::pair<std::string, int> restRoute(const std::string& env, bool liveServerRoute);

// Sends `req` on the calling (worker) thread and calls `done` exactly once.
void runRestRequest(const RestRequest& req, CompletionOnce& done);

// Parses a reply document and calls the completion: success, or
// VRL_RESULT_MALFORMED_REPLY when the text is not a JSON object holding a
// numeric "responseHeader"."status" that fits an int.
void deliverRestReply(const std::string& reply, CompletionOnce& done, bool logAfterStatus);

// The code a completion receives for a failure of the HTTP layer that is
// not an HttpException (the library's "unspecified failure").
constexpr int kRestUnspecifiedFailure = 1;

}  // namespace vrl
