/*
 * Sends one REST request and reports its outcome through a completion that is called at most once.
 * runRestRequest picks host and port with restRoute, sends on the calling thread and turns
 * exceptions from sending into failure codes. A reply goes on to deliverRestReply, which checks
 * its shape before reporting success. CompletionOnce stands between both paths and the caller: the
 * first outcome wins, later ones are ignored, and destroying it without an outcome reports a
 * cancellation.
 */
#include "VRLSdwan/Http/corbalith/VRLRestRequest.h"

#include <climits>
#include <exception>

#include "VRLSdwan/Http/corbalith/HttpException.h"
#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"
#include "VRLSdwan/Http/corbalith/VRLHttpOption.h"
#include "VRLSdwan/Http/corbalith/VRLLogRedact.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"

namespace vrl {

namespace {

// A pointer to a JSON null, not a null pointer, so completions can read header and response after
// a failure too.
std::shared_ptr<nlohmann::json> jsonNull() { return std::make_shared<nlohmann::json>(nullptr); }

}  // namespace

// ---- CompletionOnce -----------------------------------------------------------

CompletionOnce::CompletionOnce(HttpCompletion completion, const char* funcName)
    : completion_(std::move(completion)), funcName_(funcName ? funcName : "") {}

// The completion then runs on whichever thread destroys this object.
CompletionOnce::~CompletionOnce() {
    if (called()) return;
    VRL_LOGI("http request dropped unsent, completing as cancelled. Http func:%s", funcName_);
    fail(VRL_RESULT_CANCELLED);
}

// The atomic exchange lets one caller turn false into true, so two threads finishing together
// still make one call.
bool CompletionOnce::claim() {
    bool expected = false;
    return called_.compare_exchange_strong(expected, true);
}

void CompletionOnce::succeed(std::shared_ptr<nlohmann::json> header, int status,
                             std::shared_ptr<nlohmann::json> response, const std::string& reply) {
    finish(std::move(header), status, std::move(response), 0, reply);
}

// The code also fills the status argument. It must not be 0, which marks success in finish and
// forwarder.
void CompletionOnce::fail(int code) { finish(jsonNull(), code, jsonNull(), code); }

void CompletionOnce::finish(std::shared_ptr<nlohmann::json> header, int status,
                            std::shared_ptr<nlohmann::json> response, int code, const std::string& reply) {
    // Claimed before the completion runs, so one that throws is logged and not called a second
    // time.
    if (!claim()) return;
    std::string text = "unknown exception";
    const bool ok = vrl::runGuarded(
        [&] {
            // An empty completion takes the same logged path as one that throws.
            if (!completion_) throw std::bad_function_call();
            completion_(std::move(header), status, HttpResult(std::move(response)), code);
        },
        [&text](const char* t) {
            if (t) text = t;
        });
    if (ok) return;
    const char* what = text.c_str();
    if (code == 0) {
        VRL_LOGE("should not throw exception in http completion. Http func:%s. status:%d. exception:%s. http "
                 "result: %s",
                 funcName_, status, what, replyForLog(reply).c_str());
    } else {
        VRL_LOGE("should not throw exception in http fail completion. Http func:%s, http fail code:%d, "
                 "exception:%s",
                 funcName_, code, what);
    }
}

HttpCompletion CompletionOnce::forwarder() {
    // Captures a bare this: the returned function must not be called once this object is gone.
    return [this](std::shared_ptr<nlohmann::json> header, int status, HttpResult result, int code) {
        if (code != 0) {
            fail(code);
            return;
        }
        // Given a pointer, boost::get returns null when the variant holds another type, and a JSON
        // null is passed on instead.
        auto* response = boost::get<std::shared_ptr<nlohmann::json>>(&result);
        succeed(std::move(header), status, response ? *response : jsonNull(), std::string());
    };
}

// ---- sending ----------------------------------------------------------------------

std::pair<std::string, int> restRoute(const std::string& env, bool liveServerRoute) {
    const std::string host = VRLHttpOption::getSdkServerDomain(env);
    // Only the port changes for the live server; the host comes from the environment either way,
    // and dev and kelvodev keep their own port.
    if (liveServerRoute && env != "dev" && env != "kelvodev") {
        return {host, static_cast<int>(vrl::settings::http::liveServerPort.get())};
    }
    return {host, VRLHttpOption::getSdkServerPort(env)};
}

namespace {

std::string send(const RestRequest& req) {
    const auto route = restRoute(req.env, req.liveServerRoute);
    if (req.logRoute) {
        if (req.liveServerRoute && req.env != "dev" && req.env != "kelvodev") {
            VRL_LOGI("product");
        } else {
            VRL_LOGI("dev or kelvo");
        }
    }
    auto client = VRLHttpClient::getIns_();
    switch (req.method) {
        case RestMethod::Get:
            return client->get(route.first, route.second, req.url, req.headers, req.connectMs, req.ioMs);
        case RestMethod::Post:
            return client->post(route.first, route.second, req.url, req.headers, req.body, req.connectMs, req.ioMs);
        case RestMethod::Upload: {
            httplib::Headers headers = req.headers;
            return client->post(route.first, route.second, req.url, headers, req.items, req.filePath, req.connectMs,
                                req.ioMs);
        }
    }
    // Reached when no case matched the method; the empty text is then refused as a malformed
    // reply.
    return std::string();
}

}  // namespace

void runRestRequest(const RestRequest& req, CompletionOnce& done) {
    std::string reply;
    // An HttpException passes its own code on; anything else becomes kRestUnspecifiedFailure, so
    // the caller is answered in each case.
    try {
        reply = send(req);
    } catch (const HttpException& e) {
        VRL_LOGI("http failed. code:%d", e.code);
        done.fail(e.code);
        return;
    } catch (const std::exception& e) {
        VRL_LOGE("http request failed with an unexpected exception: %s", e.what());
        done.fail(kRestUnspecifiedFailure);
        return;
    } catch (...) {
        VRL_LOGE("http request failed with an unknown exception");
        done.fail(kRestUnspecifiedFailure);
        return;
    }
    if (req.replyLog == RestReplyLog::RespBeforeParse) {
        VRL_LOGI("resp ret:%s", replyForLog(reply).c_str());
    } else if (req.replyLog == RestReplyLog::PostBeforeParse) {
        VRL_LOGI("post ret:%s", replyForLog(reply).c_str());
    }
    deliverRestReply(reply, done, req.replyLog == RestReplyLog::RespAfterStatus);
}

void deliverRestReply(const std::string& reply, CompletionOnce& done, bool logAfterStatus) {
    // Refused before anything copies, dumps or walks it.
    const auto doc = VRLJsonGuard::parseOrDiscarded(reply);
    // Both point into doc and are valid only while it lives, which is why the completion gets
    // copies.
    const nlohmann::json* header = nullptr;
    const nlohmann::json* status = nullptr;
    if (doc.is_object()) {
        auto h = doc.find("responseHeader");
        if (h != doc.end() && h->is_object()) {
            header = &*h;
            auto s = h->find("status");
            // Holds for signed and unsigned integers; a status of "0" in quotes or 0.0 is refused.
            if (s != h->end() && s->is_number_integer()) status = &*s;
        }
    }
    bool fits = false;
    int statusValue = 0;
    if (status != nullptr) {
        // Each kind is read in its own 64-bit type and checked before narrowing. With a 32-bit
        // int, 2147483648 is refused instead of turning into a negative status.
        if (status->is_number_unsigned()) {
            const auto v = status->get<uint64_t>();
            fits = v <= static_cast<uint64_t>(INT_MAX);
            statusValue = fits ? static_cast<int>(v) : 0;
        } else {
            const auto v = status->get<int64_t>();
            fits = v >= INT_MIN && v <= INT_MAX;
            statusValue = fits ? static_cast<int>(v) : 0;
        }
    }
    // Past this check doc is an object and header is set, since fits can be true only when a
    // status was found inside it.
    if (!fits) {
        VRL_LOGW("malformed http reply of %zu bytes: not a JSON object with a numeric responseHeader.status",
                 reply.size());
        done.fail(VRL_RESULT_MALFORMED_REPLY);
        return;
    }
    if (logAfterStatus) VRL_LOGI("resp ret:%s", replyForLog(reply).c_str());
    // A missing "response" still succeeds, with a JSON null. The status value is not judged here:
    // a reply with status 500 arrives with code 0 and status 500, so callers must look at both.
    auto response = doc.find("response");
    done.succeed(std::make_shared<nlohmann::json>(*header), statusValue,
                 std::make_shared<nlohmann::json>(response != doc.end() ? *response : nlohmann::json()), reply);
}

}  // namespace vrl
