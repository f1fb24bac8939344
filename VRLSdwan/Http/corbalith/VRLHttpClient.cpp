/*
 * Sends single HTTP/1.1 requests and returns the body of a 200 reply, while other outcomes are
 * thrown as HttpException. The public get and post variants fill a Request and give it to
 * perform(), which checks it, fixes one deadline and runs performOnce() for each hop.
 * performOnce() takes the trust store, resolves, connects, starts TLS if wanted, sends through
 * sendRequest() and reads the reply. Callers share one lazily made client whose lasting state is
 * the trust store; connections are opened per attempt and closed afterwards.
 */
#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <vector>

#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"
#include "VRLSdwan/Http/corbalith/VRLHttpConnection.h"
#include "VRLSdwan/Http/corbalith/VRLHttpGet.h"
#include "VRLSdwan/Http/corbalith/VRLHttpLocation.h"
#include "VRLSdwan/Http/corbalith/VRLHttpTrustStore.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSafeFile.h"

namespace {

constexpr const char* kJsonContentType = "application/json;charset=UTF-8";
constexpr const char* kUserAgentName = "User-Agent";
constexpr const char* kUserAgentValue = "Cor-Mac";
// A request with this header is kept off plain HTTP: get() switches to TLS for it and getPlain()
// refuses it.
constexpr const char* kTokenHeader = "atoken";
constexpr int kPlainPortA = 80;
constexpr int kPlainPortB = 8080;
constexpr int kDefaultTlsPort = 443;
constexpr int kMaxRedirects = 20;  // as the HTTP library's own limit
constexpr int kStatusOk = 200;
// Failing replies above this status are thrown without a log line.
constexpr int kLastLoggedStatus = 599;
constexpr int kMsPerSecond = 1000;
constexpr int kBoundaryRandomChars = 16;
constexpr const char* kBoundaryPrefix = "--cpp-httplib-multipart-data-";

// Codes a caller may see for a failure without a response.
constexpr int kCodeUnspecified = 1;
// HttpException carries either one of these codes or the status of a reply, so new codes should
// stay below the three-digit range of HTTP statuses.
constexpr int kCodeConnection = 2;
constexpr int kCodeRead = 4;
constexpr int kCodeWrite = 5;
constexpr int kCodeTooManyRedirects = 6;
constexpr int kCodeCanceled = 7;
constexpr int kCodeLoadCerts = 9;
constexpr int kCodeUploadBuffer = 15;

// The format attribute lets the compiler check the arguments against fmt, which is parameter 3
// with its values from parameter 4 on.
void logAs(const char* fn, int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void logAs(const char* fn, int priority, const char* fmt, ...) {
    // vsnprintf cuts longer messages to 2047 characters plus the terminator, so a large reply body
    // cannot overrun the buffer.
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes in as an argument of "%s", never as a format, because it may hold
    // percent signs from a path or a reply. File and line are those of this helper; fn tells which
    // operation logged.
    fn_log_print(0, priority, 0, __FILE__, static_cast<int>(sizeof(__FILE__) - 1), __LINE__, fn,
                 static_cast<int>(strlen(fn)), VRL_LOG_ALL_PREFIXES, "%s", text);
}

// Text that goes into a request line or header must not be able to end it.
bool hasControlChars(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters, refusing UTF-8 text. Tab (0x09) is refused, space (0x20)
        // passes.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool headersSafe(const httplib::Headers& headers) {
    for (const auto& h : headers) {
        if (h.first.empty() || hasControlChars(h.first) || hasControlChars(h.second)) return false;
    }
    return true;
}

// httplib::Headers compares names without regard to letter case, so "AToken" is found too.
bool hasToken(const httplib::Headers& headers) { return headers.find(kTokenHeader) != headers.end(); }

// Leaves out 300 and 304, which perform() treats as failures. The method is not rewritten for 303,
// which is fine as long as only GET requests set followRedirects.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Values of a multipart head are quoted strings; keep them from closing the
// quote or the header line.
std::string quoteSafe(const std::string& s) {
    // Example: a"b becomes a%22b. Other characters, including a percent sign already present, are
    // copied unchanged, so the result cannot be decoded without ambiguity.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

std::string makeBoundary() {
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string b = kBoundaryPrefix;
    // sizeof counts the terminating zero, so the modulus is 63 - 1 = 62 and the zero is never
    // picked. The result is 29 prefix characters plus 16 random ones, 45 in all.
    for (int i = 0; i < kBoundaryRandomChars; ++i) b += kChars[vrl::Random::u32() % (sizeof(kChars) - 1)];
    return b;
}

// Multipart head of one item, as the receiving side parses it.
std::string partHead(const std::string& boundary, const httplib::MultipartFormData& item) {
    std::string head = "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"" + quoteSafe(item.name) + "\"";
    // Items without a file name or type get no such attribute or line; the empty line that ends
    // the head is written in every case.
    if (!item.filename.empty()) head += "; filename=\"" + quoteSafe(item.filename) + "\"";
    head += "\r\n";
    if (!item.content_type.empty()) head += "Content-Type: " + quoteSafe(item.content_type) + "\r\n";
    head += "\r\n";
    return head;
}

bool isNumericV6(const std::string& host) { return host.find(':') != std::string::npos; }

}  // namespace

// One request as perform() works on it. The target fields, the TLS flag and the headers are
// overwritten when a redirect is followed, so the object describes the current hop and not the
// original call.
struct VRLHttpClient::Request {
    Request(const char* fnName, const char* verb, const std::string& hostName, int portNumber,
            const std::string& pathText, httplib::Headers hdrs, int connect, int io)
        : fn(fnName), method(verb), host(hostName), port(portNumber), path(pathText), headers(std::move(hdrs)),
          connectMs(connect), ioMs(io) {}

    const char* fn = "get";
    const char* method = "GET";
    std::string host;
    int port = 0;
    std::string path;
    bool tls = true;
    bool followRedirects = false;
    // Only decides whether the final failure log line ends with a full stop.
    bool fullStop = true;
    httplib::Headers headers;
    int connectMs = 0;
    int ioMs = 0;
    // A POST sends `body`, or `bodyLength` bytes from `provider`.
    bool hasBody = false;
    std::string contentType;
    std::string body;
    size_t bodyLength = 0;
    // When set, this wins over body, and bodyLength must be the exact number of bytes it will
    // deliver.
    httplib::ContentProvider provider;
    // Reply bound of the endpoint family (0: the API's).
    size_t maxReplyBytes = 0;
    // KitClock's steady ms. The caller's (0: none) until perform() sets
    // the request's own.
    int64_t deadlineMs = 0;
};

// Made on first use, so an application's static initialiser may already
// ask for the client. Never destroyed: a name-resolution probe still
// finishing during exit may use the client after static destructors have
// begun.
std::shared_ptr<VRLHttpClient>& VRLHttpClient::ret() {
    static std::shared_ptr<VRLHttpClient>& slot = *new std::shared_ptr<VRLHttpClient>();
    return slot;
}

vrl::Mutex& VRLHttpClient::m_mutex() {
    // Kept for the life of the process for the same reason as the client slot.
    static vrl::Mutex& mutex = *new vrl::Mutex();
    return mutex;
}

int add_ca_bundle_2_X509_STORE(X509_STORE* store) {
    // Passes one byte less than the bundle's size, and 0 for a size of 0, where a plain
    // subtraction in size_t would wrap to a huge length.
    int n = addPemCertificates(store, acca_bundle, acca_bundle_size > 0 ? static_cast<size_t>(acca_bundle_size) - 1 : 0);
    printf("SDK HttpApi loaded %d certs\n", n);
    return n;
}

VRLHttpClient::VRLHttpClient(X509_STORE* store) : trust_(std::make_unique<VRLHttpTrustStore>(store)) {}

VRLHttpClient::~VRLHttpClient() = default;

std::shared_ptr<VRLHttpClient> VRLHttpClient::getIns_() {
    auto& slot = ret();
    // Fast path without the mutex. The slot may be replaced at the same time by another thread, so
    // each access to it goes through the atomic shared_ptr functions.
    auto cur = std::atomic_load(&slot);
    if (cur) return cur;
    vrl::LockGuard lk(m_mutex());
    // Looks again under the lock: another thread may have made the client between the first look
    // and here, and a second one would repeat the certificate loading.
    cur = std::atomic_load(&slot);
    if (!cur) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) throw std::bad_alloc();
        add_ca_bundle_2_X509_STORE(store);
        cur = std::make_shared<VRLHttpClient>(store);
        // Published only after the certificates are loaded, so no thread can get a half-prepared
        // client.
        std::atomic_store(&slot, cur);
    }
    return cur;
}

void VRLHttpClient::resetForTesting() {
    vrl::LockGuard lk(m_mutex());
    // Empties the slot; the next getIns_() makes a new client. Callers that still hold the old
    // pointer keep using the old client until they let go.
    std::atomic_store(&ret(), std::shared_ptr<VRLHttpClient>());
}

// The helpers' GETs (VRLHttpGet.h) go through the shared client.
namespace vrl {

// A maxReplyBytes of 0 selects the API's limit, and a deadlineMs of 0 means the caller sets none.
std::string httpGet(const std::string& host, int port, const std::string& path, const httplib::Headers& headers,
                    int connectMs, int ioMs, size_t maxReplyBytes, int64_t deadlineMs) {
    return VRLHttpClient::getIns_()->get(host, port, path, headers, connectMs, ioMs, maxReplyBytes, deadlineMs);
}

// Unlike httpGet, this never uses TLS, follows no redirect and throws if an access token is among
// the headers.
std::string httpGetPlain(const std::string& host, int port, const std::string& path, const httplib::Headers& headers,
                         int connectMs, int ioMs, size_t maxReplyBytes, int64_t deadlineMs) {
    return VRLHttpClient::getIns_()->getPlain(host, port, path, headers, connectMs, ioMs, maxReplyBytes, deadlineMs);
}

}  // namespace vrl

// Addresses to connect to: the system resolver's, or else one address of
// the kit's resolver (Corbalith::queryDns). Null when there is none.
addrinfo* VRLHttpClient::resolve(const std::string& host, int port) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6 results alike.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (e == 0) return found;
    std::vector<std::string> addresses;
    try {
        // The resolver's error number is handed on to the fallback. An exception from it is only
        // logged, so it ends like an empty answer: null here and a connection error for the
        // caller.
        addresses = Corbalith::queryDns(host.c_str(), e);
    } catch (const std::exception& ex) {
        VRL_LOGE("name resolution fallback failed: %s", ex.what());
    }
    if (addresses.empty()) return nullptr;
    // Only the first address is used afterwards, so shuffling amounts to a random pick among the
    // answers.
    std::shuffle(addresses.begin(), addresses.end(), vrl::Random::engine());
    // Makes getaddrinfo parse the text as an address instead of asking the failed resolver again.
    // Going through it also means that both paths return a list freed with freeaddrinfo.
    hints.ai_flags = AI_NUMERICHOST;
    found = nullptr;
    if (getaddrinfo(addresses.front().c_str(), service.c_str(), &hints, &found) != 0) return nullptr;
    return found;
}

// Writes the request head and body; 0 or the error code.
int VRLHttpClient::sendRequest(VRLHttpConnection& conn, Request& req) {
    // The request head. Hosts with a colon are IPv6 literals.
    const bool defaultPort = req.port == (req.tls ? kDefaultTlsPort : kPlainPortA);
    // Example over TLS: host ::1 with port 8443 gives [::1]:8443, and with port 443 just [::1].
    // The brackets keep the address's colons apart from the port's.
    std::string hostHeader = isNumericV6(req.host) ? "[" + req.host + "]" : req.host;
    if (!defaultPort) hostHeader += ":" + std::to_string(req.port);
    std::string head = std::string(req.method) + " " + req.path + " HTTP/1.1\r\n";
    head += "Host: " + hostHeader + "\r\n";
    for (const auto& h : req.headers) {
        // These four describe the framing and the connection, which this function decides itself.
        // A caller's copy could contradict the length or target written here, so it is dropped
        // silently.
        if (strcasecmp(h.first.c_str(), "Host") == 0 || strcasecmp(h.first.c_str(), "Content-Length") == 0 ||
            strcasecmp(h.first.c_str(), "Connection") == 0 || strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0) {
            continue;
        }
        head += h.first + ": " + h.second + "\r\n";
    }
    if (req.headers.find("Accept") == req.headers.end()) head += "Accept: */*\r\n";
    if (req.headers.find("Accept-Encoding") == req.headers.end()) head += "Accept-Encoding: gzip, deflate\r\n";
    // Matches performOnce(), which opens a connection for one exchange and does not reuse it.
    head += "Connection: close\r\n";
    if (req.hasBody) {
        // A Content-Type among the caller's headers wins. Multipart callers must leave it out,
        // since the boundary is announced only through contentType.
        if (!req.contentType.empty() && req.headers.find("Content-Type") == req.headers.end()) {
            head += "Content-Type: " + req.contentType + "\r\n";
        }
        const size_t length = req.provider ? req.bodyLength : req.body.size();
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "\r\n";
    if (!conn.writeAll(head.data(), head.size())) return kCodeWrite;

    if (req.hasBody && !req.provider) {
        if (!conn.writeAll(req.body.data(), req.body.size())) return kCodeWrite;
    } else if (req.provider) {
        size_t offset = 0;
        bool writeFailed = false;
        httplib::DataSink sink;
        sink.write = [&](const char* data, size_t size) {
            // offset never exceeds bodyLength, so the subtraction cannot wrap. A chunk larger than
            // what is left is refused, because the declared Content-Length would no longer match
            // the bytes sent.
            if (size > req.bodyLength - offset || !conn.writeAll(data, size)) {
                writeFailed = true;
                return false;
            }
            offset += size;
            return true;
        };
        sink.is_writable = [&] { return !writeFailed; };
        // Nothing to do: the loop below ends when offset reaches bodyLength, not when the provider
        // says it is done.
        sink.done = [] {};
        while (offset < req.bodyLength) {
            const size_t before = offset;
            // A provider that returns true without writing would loop forever, so no progress also
            // stops the upload. A failed or oversized write gives code 5; a provider that gives up
            // or stands still gives 7.
            if (!req.provider(offset, req.bodyLength - offset, sink) || writeFailed || offset == before) {
                return writeFailed ? kCodeWrite : kCodeCanceled;
            }
        }
    }
    return 0;
}


// Makes one attempt on a new connection and returns 0 once a complete reply is read, whatever its
// status. why is filled only when the reply itself is refused.
int VRLHttpClient::performOnce(Request& req, long& verifyResult, VRLHttpReply& reply, std::string& why) {
    verifyResult = 0;
    X509_STORE* store = nullptr;
    if (req.tls) {
        // Acquired for each TLS attempt with the setting's current value, so a changed extra CA
        // file is taken into account by the next attempt.
        store = trust_->acquire(vrl::settings::http::extraRootCaFile.get());
        if (store == nullptr) return kCodeLoadCerts;
    }
    // Frees the reference on the early returns below; plain HTTP leaves it null and nothing is
    // freed.
    std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> storeRef(store, X509_STORE_free);

    std::unique_ptr<addrinfo, void (*)(addrinfo*)> targets(resolve(req.host, req.port), freeaddrinfo);
    if (!targets) return kCodeConnection;

    // The connection gets the deadline of the whole request besides the transfer time-out, so many
    // short waits cannot add up past it.
    VRLHttpConnection conn(req.deadlineMs, req.ioMs);
    int code = conn.connectTo(targets.get(), req.connectMs);
    if (code != 0) return code;
    if (req.tls) {
        // release() gives the reference away, so nothing here frees it after this call. The name
        // passed is req.host and not the resolved address, also when the fallback resolver
        // supplied that address.
        code = conn.startTls(storeRef.release(), req.host, verifyResult);
        if (code != 0) return code;
    }

    code = sendRequest(conn, req);
    if (code != 0) return code;

    VRLHttpLimits limits;
    limits.maxBodyBytes = req.maxReplyBytes != 0 ? req.maxReplyBytes
                                                 : static_cast<size_t>(vrl::settings::http::maxApiReplyBytes.get());
    // The same bound applies after decompression, so a small compressed reply cannot grow past the
    // limit for plain ones.
    limits.maxInflatedBytes = limits.maxBodyBytes;
    VRLHttpReplyReader reader(conn, limits);
    if (!reader.read(false, reply)) {
        why = reader.why();
        if (conn.timedOut()) why += " (time-out)";
        return kCodeRead;
    }
    // Not sent by the server: the peer's address is put among the reply headers so that perform()
    // can name it in the failure log.
    reply.headers.emplace("REMOTE_ADDR", conn.peerAddress());
    return 0;
}

std::string VRLHttpClient::perform(Request& req) {
    // Runs before any name is resolved. A space in the path would split the request line into too
    // many parts, and a line break would start a new header, so both are refused and not escaped.
    if (req.host.empty() || hasControlChars(req.host) || hasControlChars(req.path) || !headersSafe(req.headers) ||
        req.port <= 0 || req.port > 65535 || req.path.empty() || req.path.find(' ') != std::string::npos) {
        logAs(req.fn, VRL_LOG_ERROR, "refused request with unsafe or empty host, path or headers: port %d",
              req.port);
        throw HttpException(kCodeUnspecified);
    }
    int64_t allowedMs = vrl::settings::http::requestDeadlineMs.get();
    const int64_t uploadPace = vrl::settings::http::uploadMinBytesPerSecond.get();
    if (req.provider && uploadPace > 0) {
        // Uploads get extra time according to their size. With a pace of 50000 bytes per second,
        // 10000000 bytes add 200 s, or 200000 ms. The division drops a remainder, and a pace of 0
        // or less adds nothing.
        allowedMs += static_cast<int64_t>(req.bodyLength / static_cast<size_t>(uploadPace)) * kMsPerSecond;
    }
    // A caller's own deadline may end the request sooner, never later.
    const int64_t settingsDeadlineMs = vrl::KitClock::steadyMs() + allowedMs;
    // Set once before the loop, so all hops of a redirect chain share the same time.
    req.deadlineMs = req.deadlineMs > 0 ? std::min(req.deadlineMs, settingsDeadlineMs) : settingsDeadlineMs;
    // Usually runs once; only a followed redirect comes round again. The reply, reason and verify
    // result are declared inside, so nothing of an earlier hop shows up in a later log line.
    for (int hop = 0;; ++hop) {
        long verify = 0;
        VRLHttpReply res;
        std::string why;
        int code = kCodeUnspecified;
        try {
            code = performOnce(req, verify, res, why);
        } catch (const std::exception& ex) {
            // Whatever breaks on the way still reaches the caller as a code.
            logAs(req.fn, VRL_LOG_ERROR, "http request to %s:%d failed with an exception: %s", req.host.c_str(),
                  req.port, ex.what());
            code = kCodeUnspecified;
        }
        if (code == 0) {
            const int status = res.status;
            // Only 200 counts as success. A 201 or 204 is thrown with its status like an error.
            if (status == kStatusOk) return std::move(res.body);
            auto location = res.headers.find("Location");
            if (req.followRedirects && isRedirect(status) && location != res.headers.end()) {
                // Hops 0 to 19 may each follow a redirect, so 20 are followed; a further one in
                // the reply to the 21st request ends with code 6.
                if (hop >= kMaxRedirects) {
                    logAs(req.fn, VRL_LOG_WARN, "http failed %s:%d%s with httplib error:%d, ssl verify result:%ld.",
                          req.host.c_str(), req.port, req.path.c_str(), kCodeTooManyRedirects, 0L);
                    throw HttpException(kCodeTooManyRedirects);
                }
                VRLHttpLocation from{req.tls, req.host, req.port, req.path};
                VRLHttpLocation to;
                if (VRLHttpLocation::parse(location->second, from, to)) {
                    // Credentials go only to the origin they were made for.
                    if (!from.sameOrigin(to)) VRLHttpLocation::dropCredentials(req.headers);
                    req.tls = to.tls;
                    req.host = to.host;
                    req.port = to.port;
                    req.path = to.path;
                    continue;
                }
                // No throw here: control falls to the code below, and the caller gets the
                // redirect's own status, for example 302.
                logAs(req.fn, VRL_LOG_WARN, "refused to follow redirect to %s",
                      VRLLogText::escape(location->second).c_str());
            }
            if (status <= kLastLoggedStatus) {
                auto remote = res.headers.find("REMOTE_ADDR");
                // The body comes from the server, so it is escaped before it enters the log.
                logAs(req.fn, VRL_LOG_WARN, "http failed %s:%d%s with status:%d. remote_addr:%s. res body:%s",
                      req.host.c_str(), req.port, req.path.c_str(), status,
                      remote != res.headers.end() ? remote->second.c_str() : "",
                      VRLLogText::escape(res.body).c_str());
            }
            throw HttpException(status);
        }
        if (!why.empty()) {
            logAs(req.fn, VRL_LOG_WARN, "refused reply from %s:%d: %s", req.host.c_str(), req.port, why.c_str());
        }
        logAs(req.fn, VRL_LOG_WARN,
              req.fullStop ? "http failed %s:%d%s with httplib error:%d, ssl verify result:%ld."
                           : "http failed %s:%d%s with httplib error:%d, ssl verify result:%ld",
              req.host.c_str(), req.port, req.path.c_str(), code, verify);
        // The code is the caller's only detail; the reason and the certificate verify result are
        // found in the log alone.
        throw HttpException(code);
    }
}

std::string VRLHttpClient::post(const std::string& host, int port, const std::string& path, const std::string& body,
                                const char* contentType, int connectMs, int ioMs) {
    // This variant starts with no headers and, unlike the other posts, adds no User-Agent. A null
    // contentType means JSON.
    Request r("post", "POST", host, port, path, {}, connectMs, ioMs);
    r.fullStop = false;
    r.hasBody = true;
    r.contentType = contentType ? contentType : kJsonContentType;
    r.body = body;
    return perform(r);
}

std::string VRLHttpClient::post(const std::string& host, int port, const std::string& path, httplib::Headers headers,
                                const std::string& body, int connectMs, int ioMs) {
    Request r("post", "POST", host, port, path, std::move(headers), connectMs, ioMs);
    // The headers were taken by value, so the added line does not reach the caller's map.
    r.headers.emplace(kUserAgentName, kUserAgentValue);
    r.hasBody = true;
    r.contentType = kJsonContentType;
    r.body = body;
    return perform(r);
}

std::string VRLHttpClient::post(const std::string& host, const std::string& path, httplib::Headers headers,
                                const std::string& body) {
    // Shorthand for port 443 with the time-outs currently set as defaults.
    return post(host, kDefaultTlsPort, path, std::move(headers), body,
                static_cast<int>(vrl::settings::http::defaultConnectMs.get()),
                static_cast<int>(vrl::settings::http::defaultIoMs.get()));
}

std::string VRLHttpClient::get(const std::string& host, int port, const std::string& path,
                               const httplib::Headers& headers, int connectMs, int ioMs, size_t maxReplyBytes,
                               int64_t deadlineMs) {
    Request r("get", "GET", host, port, path, headers, connectMs, ioMs);
    // Plain HTTP is used only on ports 80 and 8080 and only without a token. Port 80 with a token
    // uses TLS on port 80, and other ports use TLS in either case.
    r.tls = !((port == kPlainPortA || port == kPlainPortB) && !hasToken(headers));
    r.followRedirects = true;
    r.maxReplyBytes = maxReplyBytes;
    r.deadlineMs = deadlineMs;
    return perform(r);
}

std::string VRLHttpClient::get(const std::string& host, const std::string& path, const httplib::Headers& headers) {
    return get(host, kDefaultTlsPort, path, headers, static_cast<int>(vrl::settings::http::defaultConnectMs.get()),
               static_cast<int>(vrl::settings::http::defaultIoMs.get()));
}

std::string VRLHttpClient::getPlain(const std::string& host, int port, const std::string& path,
                                    const httplib::Headers& headers, int connectMs, int ioMs, size_t maxReplyBytes,
                                    int64_t deadlineMs) {
    // Checked before the request is built, so a token never reaches a plain connection by this
    // way. As followRedirects stays false, a redirect reply is thrown with its status.
    if (hasToken(headers)) {
        logAs("get", VRL_LOG_ERROR, "refused to send an access token over plain http to %s", host.c_str());
        throw HttpException(kCodeUnspecified);
    }
    Request r("get", "GET", host, port, path, headers, connectMs, ioMs);
    r.tls = false;
    r.maxReplyBytes = maxReplyBytes;
    r.deadlineMs = deadlineMs;
    return perform(r);
}

std::string VRLHttpClient::post(const std::string& host, int port, const std::string& path, httplib::Headers& headers,
                                const httplib::MultipartFormDataItems& items, int connectMs, int ioMs) {
    // headers is the caller's own map, so the User-Agent line stays in it after the call.
    headers.emplace(kUserAgentName, kUserAgentValue);
    const std::string boundary = makeBoundary();
    Request r("post", "POST", host, port, path, headers, connectMs, ioMs);
    r.hasBody = true;
    r.contentType = "multipart/form-data; boundary=" + boundary;
    // The whole body is built in memory, contents included; large files belong in the variant
    // below, which reads them in chunks.
    for (const auto& item : items) {
        r.body += partHead(boundary, item);
        r.body += item.content;
        r.body += "\r\n";
    }
    // The two hyphens after the boundary mark the end of the multipart body. With no items this
    // line is the entire body.
    r.body += "--" + boundary + "--\r\n";
    return perform(r);
}

std::string VRLHttpClient::post(const std::string& host, int port, const std::string& path, httplib::Headers& headers,
                                const httplib::MultipartFormDataItems& items, const std::string& filePath,
                                int connectMs, int ioMs) {
    headers.emplace(kUserAgentName, kUserAgentValue);
    // Without an item there is no part head to build, so an empty text is returned and nothing is
    // sent.
    if (items.empty()) return {};

    VRLSafeFile file;
    std::string why;
    // The caller names the file; links are fine, anything but a regular file
    // (a directory, a FIFO) is refused before anything is sent.
    if (!file.openRegularForReading(filePath, &why, true)) {
        logAs("post", VRL_LOG_ERROR, "cannot open upload file %s: %s", filePath.c_str(), why.c_str());
        throw HttpException(kCodeUnspecified);
    }
    // Taken once. A file that grows during the upload is still sent only up to this size.
    const size_t fileSize = file.size();

    const std::string boundary = makeBoundary();
    // Only the first item is used, for its name, file name and type. Its content is not sent; the
    // bytes of the file take that place.
    const std::string head = partHead(boundary, items.front());
    const std::string tail = "\r\n--" + boundary + "--\r\n";

    // The nothrow form turns a failed allocation into code 15 instead of letting bad_alloc escape
    // to the caller.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kUploadChunkBytes]);
    if (!buffer) {
        logAs("post", VRL_LOG_ERROR, "bad alloc when upload multipart. %s", std::bad_alloc().what());
        throw HttpException(kCodeUploadBuffer);
    }

    // Becomes the Content-Length, so it has to count the head, the file and the tail exactly.
    const size_t total = head.size() + fileSize + tail.size();
    char* buf = buffer.get();
    // Bytes are asked for from `offset` on until `total` are written. A file
    // that ends early cancels the request: the declared length and the bytes
    // sent must agree.
    auto provider = [&, buf](size_t offset, size_t, httplib::DataSink& sink) -> bool {
        // Example: a head of 200, a file of 1000 and a tail of 50 bytes. Offsets 0 to 199 fall in
        // the head, 200 to 1199 in the file and 1200 to 1249 in the tail.
        if (offset < head.size()) {
            if (offset == 0) VRL_LOGI("start - write header %d", static_cast<int>(head.size()));
            return sink.write(head.data() + offset, head.size() - offset);
        }
        const size_t bodyEnd = head.size() + fileSize;
        if (offset < bodyEnd) {
            size_t want = std::min(kUploadChunkBytes, bodyEnd - offset);
            // Reads on from the file's current position and does not seek to offset. That fits
            // only because sendRequest() advances offset by exactly what was written and a POST is
            // not repeated for a redirect.
            long got = file.read(buf, want);
            if (got <= 0) {
                VRL_LOGE("upload file ended %zu bytes early", bodyEnd - offset);
                return false;
            }
            // A short read is sent as it is; the loop in sendRequest() asks again from the new
            // offset.
            return sink.write(buf, static_cast<size_t>(got));
        }
        size_t t = offset - bodyEnd;
        if (t >= tail.size()) return false;
        if (t == 0) VRL_LOGI("end - body size %d", static_cast<int>(tail.size()));
        return sink.write(tail.data() + t, tail.size() - t);
    };

    Request r("post", "POST", host, port, path, headers, connectMs, ioMs);
    r.hasBody = true;
    r.contentType = "multipart/form-data; boundary=" + boundary;
    r.bodyLength = total;
    r.provider = provider;
    return perform(r);
}
