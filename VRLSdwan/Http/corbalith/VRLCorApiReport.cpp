// Log upload and report endpoints.

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include <openssl/evp.h>

#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLCorApiParts.h"
#include "VRLSdwan/Http/corbalith/VRLQueryString.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSafeFile.h"

namespace {

constexpr const char* kUploadPath = "/clientlogfilemgr/log/upload";
constexpr const char* kCallDataPath = "/clientlogfilemgr/report/callData";
constexpr const char* kFrameDataPath = "/clientlogfilemgr/report/frameData";
constexpr const char* kRealtimeReportAddressPath = "/relaymgr/relay/rtrAddr";

// The log file is hashed through one buffer of this size, never held whole.
constexpr size_t kMd5ChunkBytes = 64 * 1024;
constexpr size_t kMd5Bytes = 16;
// What the completion gets, at once, for a log file that cannot be opened.
constexpr int kUnopenableFileStatus = 400;
constexpr int kFileNameTimeBytes = 64;
constexpr int kBytesPerKiB = 1024;
constexpr int kMiBShift = 20;

// Lower-case hex MD5 of the whole open file; all zeros when it cannot be read.
std::string fileMd5Hex(VRLSafeFile& file) {
    // Starts as sixteen zero bytes, so a failure before the digest is finished already leaves the
    // all-zero result.
    std::vector<uint8_t> digest(kMd5Bytes, 0);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<char> buf(kMd5ChunkBytes);
    // A context that could not be allocated makes this false, which skips the read loop and leads
    // to the all-zero result.
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    long n = 0;
    // With full reads a file of 150000 bytes arrives as 65536, 65536 and 18928 bytes, then 0 ends
    // the loop. A negative count, meaning a read error, ends it too, so n is declared outside the
    // loop for the check below.
    while (ok && (n = file.read(buf.data(), buf.size())) > 0) {
        ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
    }
    unsigned int len = 0;
    // Requiring n to be 0 tells the end of the file from a read error; without it, a file that
    // failed halfway would get the hash of its first part. The fill clears anything the final step
    // may have written before failing.
    if (!(ok && n == 0 && EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1 && len == kMd5Bytes)) {
        std::fill(digest.begin(), digest.end(), 0);
    }
    return VRLCommonUtil::bin_to_hex(digest);
}

// Local time of the call, "%Y-%m-%d_%H:%M:%S", then the last component of
// the path.
std::string uploadFileName(const std::string& path) {
    // The clock counts milliseconds and time_t seconds, hence the division.
    const std::time_t now = static_cast<std::time_t>(vrl::KitClock::wallMs() / 1000);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[kFileNameTimeBytes] = {0};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H:%M:%S", &local);
    // "logs/a.zip" gives "a.zip"; a path without a slash is used whole. The directories on the
    // device thus stay out of the name that is sent.
    const size_t slash = path.rfind('/');
    return std::string(stamp) + (slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

void VRLCorApi::uploadLog(const VRLAccount& account, const std::string& filePath, const std::vector<std::string>& tags,
                          HttpCompletion completion, int connectTimeoutMs, int ioTimeoutMs, const VRLOption& option) {
    // Only a regular file can be uploaded: a directory would declare a
    // nonsense length, and a FIFO would block the caller.
    VRLSafeFile file;
    std::string why;
    if (!file.openRegularForReading(filePath, &why, true)) {
        VRL_LOGW("can not open log file: filename = %s, %s", filePath.c_str(), why.c_str());
        vrl::CompletionOnce done(std::move(completion), __func__);
        // Nothing is queued on this path. The completion gets JSON null for both documents, so it
        // must not expect an object when the status is 400.
        done.finish(std::make_shared<nlohmann::json>(nullptr), kUnopenableFileStatus,
                    std::make_shared<nlohmann::json>(nullptr), 0);
        return;
    }
    const uint64_t size = file.size();
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    VRLDeviceInfo::sharedInst.get_memory_info(freeBytes, totalBytes);
    // Both figures are rounded down: a file of 1500 bytes is logged as 1KB, and one under 1024
    // bytes as 0KB.
    VRL_LOGI("log zip file size %lluKB, mem %lluMB", static_cast<unsigned long long>(size / kBytesPerKiB),
             static_cast<unsigned long long>(freeBytes >> kMiBShift));

    // Hashing reads the whole file on the calling thread, so a large log delays the return. The
    // request later carries only the path, so the file must stay in place and unchanged until it
    // has been sent, or the "md5" parameter no longer describes it.
    const std::string md5 = fileMd5Hex(file);
    file.close();
    // One reading serves as both "ctimestamp" and "did", so the two are equal within a request.
    const std::string now = std::to_string(vrl::KitClock::wallMs());
    // A multimap, because "tag" may occur several times. It sorts by name, so the order of the
    // calls below does not matter, while equal names keep the order they were added in.
    std::multimap<std::string, std::string> params;
    params.emplace("appId", option.appID);
    params.emplace("uid", std::to_string(account.uid));
    params.emplace("md5", md5);
    params.emplace("ctimestamp", now);
    params.emplace("did", now);
    for (const auto& tag : tags) params.emplace("tag", tag);
    const std::string query = vrl::paramsToQuery(params);

    // Signs the same encoded query that goes into the URL. The file's bytes are not part of the
    // signed text; they are tied to it only through "md5".
    auto req = vrl::makeRestRequest(vrl::RestMethod::Upload, option, vrl::withQuery(kUploadPath, query),
                                    vrl::signedHeaders(query, option.appSecret, &account.atoken));
    // Describes the form part without its content, which is left empty; filePath below names the
    // file to send.
    httplib::MultipartFormData item;
    item.name = "log";
    item.filename = uploadFileName(filePath);
    item.content_type = "text/plain";
    req.items.push_back(std::move(item));
    req.filePath = filePath;
    req.connectMs = connectTimeoutMs;
    req.ioMs = ioTimeoutMs;
    req.replyLog = vrl::RestReplyLog::PostBeforeParse;
    queue(std::move(req), std::move(completion));
}

namespace {

vrl::RestRequest reportRequest(const char* path, const VRLAccount& account, const std::string& body,
                               const VRLOption& option) {
    // The caller's body is signed and sent as it stands, without being parsed or checked. The path
    // has no query, so the signature covers the body alone.
    auto req = vrl::makeRestRequest(vrl::RestMethod::Post, option, path,
                                    vrl::signedHeaders(body, option.appSecret, &account.atoken), body);
    req.replyLog = vrl::RestReplyLog::RespAfterStatus;
    return req;
}

}  // namespace

void VRLCorApi::postCallData(const VRLAccount& account, const std::string& body, HttpCompletion completion,
                             VRLOption option) {
    queue(reportRequest(kCallDataPath, account, body, option), std::move(completion));
}

void VRLCorApi::postFrameData(const VRLAccount& account, const std::string& body, HttpCompletion completion,
                              VRLOption option) {
    queue(reportRequest(kFrameDataPath, account, body, option), std::move(completion));
}

void VRLCorApi::getRealtimeReportAddress(const VRLAccount& account, HttpCompletion completion, VRLOption option) {
    // With no query and no body, the signed text is empty, and the token header names the account.
    queue(vrl::makeRestRequest(vrl::RestMethod::Get, option, kRealtimeReportAddressPath,
                               vrl::signedHeaders(std::string(), option.appSecret, &account.atoken)),
          std::move(completion));
}
