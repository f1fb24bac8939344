// Posting the call-data reports, the unsent reports kept in memory and the
// call-data file of the local user.

#include <algorithm>

#include "VRLKit/CallQuality/VRLCallDataFile.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using nlohmann::json;

namespace {

// The HTTP status that lets a report be forgotten; with any other status it is kept.
constexpr int kAccepted = 200;

// Reports are compact UTF-8; text that is not valid UTF-8 (device names,
// peers' logs) is replaced, never a reason to throw.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The uid text of the description is ours (a decimal number); anything else
// never becomes part of a path.
bool isDecimal(const std::string& text) {
    // Skips one leading minus sign. "-12" passes; "-", "+5" and the empty text do not, since at
    // least one digit must follow.
    const size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    return text.size() > start &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the file only while it still holds `sent`: a newer report written
// since must stay for its own upload.
void removeIfUnchanged(const std::string& path, const std::string& sent) {
    if (read_calldata(path) == sent) rm_calldata(path);
}

}  // namespace

void VRLCallQuality::reportCallDataToServer(std::shared_ptr<VRLHttpApi> api, const VRLAccount& account,
                                            bool isStart) {
    VRL_LOGI("post calldata");
    // The task owns copies of its arguments, as the caller's may be gone when it runs. It receives
    // the collector as `self` instead of capturing `this`.
    post([api = std::move(api), account, isStart](VRLCallQuality& self) { self.runReportTask(api, account, isStart); });
}

void VRLCallQuality::reportHistoryCallDataToServer(std::shared_ptr<VRLHttpApi> api, const VRLAccount& account) {
    VRL_LOGI("post history calldata");
    post([api = std::move(api), account](VRLCallQuality& self) { self.runHistoryTask(api, account); });
}

// Sends a snapshot of the pending reports, so pendingLock_ is not held during the posts. A report
// leaves the store only through the callback of an accepted post; otherwise the next run sends it
// again.
void VRLCallQuality::repostPending(const std::shared_ptr<VRLHttpApi>& api, const VRLAccount& account) {
    const auto pending = pendingReports();
    if (pending.empty()) return;
    VRL_LOGI("pre upload mem history calldata");
    // A weak pointer lets the collector be destroyed while posts are under way; a late callback
    // then does nothing.
    std::weak_ptr<VRLCallQuality> weak = weak_from_this();
    for (const auto& kv : pending) {
        const std::string uuid = kv.first;
        api->postCallData(account, compact(kv.second),
                          [weak, uuid](std::shared_ptr<json>, int status, HttpResult, int error) {
                              VRL_LOGI("status:%d, error:%d", status, error);
                              if (status != kAccepted) return;
                              if (auto self = weak.lock()) self->dropPending(uuid);
                          });
    }
}

void VRLCallQuality::runReportTask(const std::shared_ptr<VRLHttpApi>& api, const VRLAccount& account,
                                   bool isStart) {
    if (!api) {
        VRL_LOGW("no server api: call data not posted");
        return;
    }
    // Runs before the new report is put into the store, otherwise that report would be posted
    // twice in this run.
    repostPending(api, account);
    calCallData();
    const VRLCallDescription d = description();
    // Without a session nothing is posted or cleared, though the older pending reports have been
    // sent again above.
    if (d.sessionId <= 0) return;

    json doc = json::object();
    reportCalDesData(doc, isStart);
    // A start report carries the description only; the figures go into the end report.
    if (!isStart) {
        reportCalCoreData(doc);
        reportCalImpData(doc);
        reportCalDetailData(doc);
    }
    // The body is an array holding the one document.
    const json body = json::array({std::move(doc)});
    const std::string text = compact(body);

    std::string path;
    if (!isStart) {
        size_t maxFileBytes = 0;
        {
            vrl::LockGuard lk(pendingLock_);
            maxFileBytes = limits_.maxFileBytes;
        }
        // Without a data directory the file would land in the working
        // directory: the report then lives in memory only.
        const std::string dir = dataDirectory();
        // Directory and name are joined without a separator, so the directory text has to end with
        // one. Uid "42" gives "calldata_42.log".
        if (!dir.empty() && isDecimal(d.uid)) path = dir + "calldata_" + d.uid + ".log";
        if (path.empty() || text.size() > maxFileBytes) {
            VRL_LOGW("call data not kept on disk: %zu bytes", text.size());
            // An empty path also tells the callback below that there is no file to remove.
            path.clear();
        } else if (!write_calldata(path, text)) {
            VRL_LOGW("call data file cannot be written");
        }
        // Stored before the post, so that the callback finds the report to drop however early it
        // comes. The uuid is the key, so a report without one is not kept.
        if (!d.uuid.empty()) keepPending(d.uuid, body);
    }
    VRL_LOGI("pre upload calldata report is %s", isStart ? "begin" : "end");
    std::weak_ptr<VRLCallQuality> weak = weak_from_this();
    const std::string uuid = d.uuid;
    api->postCallData(account, text,
                      [weak, isStart, path, uuid, text](std::shared_ptr<json>, int status, HttpResult, int error) {
                          VRL_LOGI("status:%d, error:%d", status, error);
                          if (status != kAccepted || isStart) return;
                          auto self = weak.lock();
                          if (!self) return;
                          self->dropPending(uuid);
                          if (path.empty()) return;
                          // Removal is posted as a task of the collector, like the report runs
                          // that write the file. The text travels along for the comparison with
                          // the file's content.
                          self->post([path, text](VRLCallQuality&) { removeIfUnchanged(path, text); });
                      });
    // The report has been turned into text by now, so clearing the figures for the next call does
    // not touch it.
    if (!isStart) clearCallData();
}

// The file stays until the service has accepted its report: a refused or
// failed post leaves it for the next upload.
void VRLCallQuality::runHistoryTask(const std::shared_ptr<VRLHttpApi>& api, const VRLAccount& account) {
    if (!api || dataDirectory().empty()) return;
    const std::string path = callDataPath(account.uid);
    const std::string content = read_calldata(path);
    // An empty result means there is nothing to send. Otherwise the content is posted exactly as
    // read, without parsing.
    if (content.empty()) return;
    std::weak_ptr<VRLCallQuality> weak = weak_from_this();
    api->postCallData(account, content,
                      [weak, path, content](std::shared_ptr<json>, int status, HttpResult, int error) {
                          VRL_LOGI("status:%d, error:%d", status, error);
                          if (status != kAccepted) return;
                          if (auto self = weak.lock()) {
                              self->post([path, content](VRLCallQuality&) { removeIfUnchanged(path, content); });
                          } else {
                              // With the collector gone there is no task queue to use, so the
                              // accepted file is removed directly in the callback.
                              removeIfUnchanged(path, content);
                          }
                      });
}

void VRLCallQuality::keepPending(const std::string& uuid, const json& body) {
    vrl::LockGuard lk(pendingLock_);
    pending_[uuid] = body;
    // Moves a known uuid to the end: its body was just replaced, so it counts as newest and
    // appears once in the order.
    pendingOrder_.erase(std::remove(pendingOrder_.begin(), pendingOrder_.end(), uuid), pendingOrder_.end());
    pendingOrder_.push_back(uuid);
    // The oldest go first: with a limit of 3, a fourth uuid pushes out the first. A limit of 0
    // acts as 1, so the report just added survives.
    while (pendingOrder_.size() > std::max<size_t>(limits_.maxPendingReports, 1)) {
        VRL_LOGW("unsent call data dropped: %zu reports pending", pendingOrder_.size());
        // The map entry goes first because its key is read from the front of the order list.
        pending_.erase(pendingOrder_.front());
        pendingOrder_.erase(pendingOrder_.begin());
    }
}

// Map and order list must change together, or the limit in keepPending would count reports that
// are gone. An unknown uuid changes nothing.
void VRLCallQuality::dropPending(const std::string& uuid) {
    vrl::LockGuard lk(pendingLock_);
    pending_.erase(uuid);
    pendingOrder_.erase(std::remove(pendingOrder_.begin(), pendingOrder_.end(), uuid), pendingOrder_.end());
}

std::map<std::string, json> VRLCallQuality::pendingReports() const {
    vrl::LockGuard lk(pendingLock_);
    return pending_;
}
