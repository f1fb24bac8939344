/*
 * Runs the common path of the REST requests: an operation packs what it needs into a shared
 * pending object, a pool worker sends it, and the reply or failure ends in the completion.
 * Ready-made requests go through queue() to vrl::runRestRequest, while queueExecute() runs
 * execute() with the default request, result and failure steps. Both pass through submit(), which
 * pairs the task with a drop handler that reports VRL_RESULT_CANCELLED. The pool pointer is the
 * state shared between threads, so it is read and swapped under the mutex, but the pool is used
 * and released outside it.
 */
#include "VRLSdwan/Http/corbalith/VRLCorApi.h"

#include "VRLSdwan/Http/corbalith/HttpException.h"
#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"
#include "VRLSdwan/Http/corbalith/VRLHttpThreadPool.h"
#include "VRLSdwan/Http/corbalith/VRLCorApiParts.h"
#include "VRLSdwan/Http/corbalith/VRLRestRequest.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::shared_ptr<VRLCorApi> VRLCorApi::init() {
    auto api = std::make_shared<VRLCorApi>();
    api->setPool(VRLHttpThreadPool::init());
    return api;
}

VRLCorApi::VRLCorApi() = default;

VRLCorApi::~VRLCorApi() {
    std::shared_ptr<VRLHttpThreadPool> pool;
    {
        vrl::LockGuard lk(mutex_);
        // Leaves pool_ null, so a completion that queues another request while the workers are
        // being joined takes the no-pool path and is cancelled at once.
        pool.swap(pool_);
    }
    // The pool goes outside the lock: its destructor joins the workers, and
    // dropped requests call their completions.
    pool.reset();
}

void VRLCorApi::setPool(std::shared_ptr<VRLHttpThreadPool> pool) {
    {
        vrl::LockGuard lk(mutex_);
        // After the swap the parameter holds the old pool. Releasing it under the lock could
        // deadlock, because a dropped request's completion may queue a new request and need the
        // same mutex.
        pool_.swap(pool);
    }
    pool.reset();
}

void VRLCorApi::setVerifyWord(const std::string& word) { vrl::settings::login::verifyWord.set(word); }

std::string VRLCorApi::verifyWord() { return vrl::settings::login::verifyWord.get(); }

void VRLCorApi::submit(std::function<void()> task, std::function<void()> onDropped) {
    std::shared_ptr<VRLHttpThreadPool> pool;
    {
        vrl::LockGuard lk(mutex_);
        // The local copy keeps the pool alive through execute() even if setPool() replaces it
        // meanwhile.
        pool = pool_;
    }
    if (!pool) {
        VRL_LOGW("http request without a worker pool is dropped");
        // Runs on the caller's thread before submit() returns, so a completion can arrive before
        // the endpoint call has returned.
        onDropped();
        return;
    }
    pool->execute(std::move(task), std::move(onDropped));
}

namespace {

// A queued request: everything it sends, copied, and its completion guard.
struct PendingRequest {
    PendingRequest(vrl::RestRequest&& r, HttpCompletion c) : req(std::move(r)), done(std::move(c), "operator()") {}
    vrl::RestRequest req;
    vrl::CompletionOnce done;
};

struct PendingExecute {
    PendingExecute(std::string p, std::string q, httplib::Headers h, const VRLOption& o, HttpCompletion c)
        : path(std::move(p)), query(std::move(q)), headers(std::move(h)), option(o), done(std::move(c), "operator()") {}
    std::string path;
    std::string query;
    httplib::Headers headers;
    VRLOption option;
    vrl::CompletionOnce done;
};

}  // namespace

void VRLCorApi::queue(vrl::RestRequest&& req, HttpCompletion completion) {
    // Shared because std::function needs copyable callables, and because the task and the drop
    // handler must act on the same completion guard.
    auto pending = std::make_shared<PendingRequest>(std::move(req), std::move(completion));
    submit([pending] { vrl::runRestRequest(pending->req, pending->done); },
           [pending] { pending->done.fail(VRL_RESULT_CANCELLED); });
}

void VRLCorApi::queueExecute(std::string path, std::string query, httplib::Headers headers, const VRLOption& option,
                             HttpCompletion completion) {
    auto pending = std::make_shared<PendingExecute>(std::move(path), std::move(query), std::move(headers), option,
                                                    std::move(completion));
    submit([pending] {
        // The empty body makes def_request_func send a GET.
        execute(pending->path, pending->query, std::string(), pending->headers, pending->option,
                pending->done.forwarder(), "operator()", def_request_func, def_result_handle_func,
                def_exception_handler);
    },
           [pending] { pending->done.fail(VRL_RESULT_CANCELLED); });
}

// ---- shared steps ----------------------------------------------------------------

void make_header_with_sign(httplib::Headers& headers, const std::string& query, const std::string& body,
                           const VRLAccount& account, const VRLOption& option) {
    // Query and body are joined without a separator: "a=1" and "{}" are signed as "a=1{}". Headers
    // is a multimap, so emplace adds a second entry rather than replacing one; pass headers that
    // hold neither name yet.
    headers.emplace("Signature", VRLCommonUtil::signature(query + body, option.appSecret));
    headers.emplace("atoken", account.atoken);
}

std::string def_request_func(const std::string& path, const std::string& query, const std::string& body,
                             const httplib::Headers& headers, const VRLOption& option) {
    const auto route = vrl::restRoute(option.env, false);
    const std::string url = vrl::withQuery(path, query);
    auto client = VRLHttpClient::getIns_();
    if (body.empty()) return client->get(route.first, route.second, url, headers, vrl::kRestConnectMs, vrl::kRestIoMs);
    return client->post(route.first, route.second, url, headers, body, vrl::kRestConnectMs, vrl::kRestIoMs);
}

void def_result_handle_func(const std::string& reply, const HttpCompletion& completion, const char* funcName) {
    vrl::CompletionOnce done(completion, funcName);
    vrl::deliverRestReply(reply, done, false);
}

void def_exception_handler(const HttpException& e, const HttpCompletion& completion, const char* funcName) {
    VRL_LOGI("http failed. code:%d. %s", e.code, funcName);
    vrl::CompletionOnce done(completion, funcName);
    done.fail(e.code);
}

void execute(const std::string& path, const std::string& query, const std::string& body,
             const httplib::Headers& headers, const VRLOption& option, const HttpCompletion& completion,
             const char* funcName, const RequestStep& request, const ResultStep& result,
             const FailureStep& failure) {
    std::string reply;
    try {
        reply = request(path, query, body, headers, option);
    } catch (const HttpException& e) {
        // Keeps the exception's own code; the handlers below have none and report
        // kRestUnspecifiedFailure.
        failure(e, completion, funcName);
        return;
    } catch (const std::exception& e) {
        VRL_LOGE("http request failed with an unexpected exception: %s. %s", e.what(), funcName);
        vrl::CompletionOnce(completion, funcName).fail(vrl::kRestUnspecifiedFailure);
        return;
    } catch (...) {
        VRL_LOGE("http request failed with an unknown exception. %s", funcName);
        vrl::CompletionOnce(completion, funcName).fail(vrl::kRestUnspecifiedFailure);
        return;
    }
    // Stays outside the try block, so an exception thrown while delivering the reply is not caught
    // above and reported as a second, failed completion.
    result(reply, completion, funcName);
}
