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
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Http/corbalith/VRLHttpTrustStore.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr const char* kJsonContentType = "application/json;charset=UTF-8";
constexpr const char* kUserAgentName = "User-Agent";
constexpr const char* kUserAgentValue = "Cor-Mac";
constexpr const char* kTokenHeader = "atoken";
constexpr int kPlainPortA = 80;
constexpr int kPlainPortB = 8080;
constexpr int kDefaultTlsPort = 443;
constexpr int kMaxRedirects = 20;  // as the HTTP library's own limit
constexpr int kStatusOk = 200;
constexpr int kLastLoggedStatus = 599;
constexpr int kMsPerSecond = 1000;
constexpr int kUsPerMs = 1000;
constexpr int kBoundaryRandomChars = 16;
constexpr const char* kBoundaryPrefix = "--cpp-httplib-multipart-data-";

// Codes a caller may see for a failure without a response.
constexpr int kCodeUnspecified = 1;
constexpr int kCodeConnection = 2;
constexpr int kCodeRead = 4;
constexpr int kCodeTooManyRedirects = 6;
constexpr int kCodeLoadCerts = 9;
constexpr int kCodeUploadBuffer = 15;

// The library's two codes beyond the ones callers know map to the nearest.
int mapLibraryError(httplib::Error e) {
    switch (e) {
        case httplib::Error::Compression: return kCodeRead;
        case httplib::Error::ConnectionTimeout: return kCodeConnection;
        default: return static_cast<int>(e);
    }
}

void logAs(const char* fn, int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void logAs(const char* fn, int priority, const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    fn_log_print(0, priority, 0, __FILE__, static_cast<int>(sizeof(__FILE__) - 1), __LINE__, fn,
                 static_cast<int>(strlen(fn)), VRL_LOG_ALL_PREFIXES, "%s", text);
}

// Text that goes into a request line or header must not be able to end it.
bool hasControlChars(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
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

bool hasToken(const httplib::Headers& headers) { return headers.find(kTokenHeader) != headers.end(); }

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Values of a multipart head are quoted strings; keep them from closing the
// quote or the header line.
std::string quoteSafe(const std::string& s) {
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
    for (int i = 0; i < kBoundaryRandomChars; ++i) b += kChars[vrl::Random::u32() % (sizeof(kChars) - 1)];
    return b;
}

struct Location {
    bool tls;
    std::string host;
    int port;
    std::string path;
};

// Where a redirect points, relative to the request that got it. False when
// the location cannot be followed.
bool parseLocation(const std::string& loc, const Location& from, Location& to) {
    if (loc.empty() || hasControlChars(loc)) return false;
    if (loc[0] == '/' && (loc.size() < 2 || loc[1] != '/')) {
        to = from;
        to.path = loc;
        return true;
    }
    std::string rest;
    if (strncasecmp(loc.c_str(), "https://", 8) == 0) {
        to.tls = true;
        rest = loc.substr(8);
    } else if (strncasecmp(loc.c_str(), "http://", 7) == 0) {
        to.tls = false;
        rest = loc.substr(7);
    } else {
        return false;
    }
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    to.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    to.port = to.tls ? kDefaultTlsPort : kPlainPortA;
    std::string hostPart = authority;
    if (authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return false;
        hostPart = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            to.port = atoi(authority.c_str() + close + 2);
        }
    } else {
        auto colon = authority.rfind(':');
        if (colon != std::string::npos) {
            hostPart = authority.substr(0, colon);
            to.port = atoi(authority.c_str() + colon + 1);
        }
    }
    if (hostPart.empty() || to.port <= 0 || to.port > 65535) return false;
    to.host = hostPart;
    return true;
}

}  // namespace

struct VRLHttpClient::Request {
    Request(const char* fnName, const std::string& hostName, int portNumber, const std::string& pathText,
            httplib::Headers hdrs, int connect, int io)
        : fn(fnName), host(hostName), port(portNumber), path(pathText), headers(std::move(hdrs)),
          connectMs(connect), ioMs(io) {}

    const char* fn = "get";
    std::string host;
    int port = 0;
    std::string path;
    bool tls = true;
    bool followRedirects = false;
    bool fullStop = true;
    httplib::Headers headers;
    int connectMs = 0;
    int ioMs = 0;
    std::function<httplib::Result(httplib::ClientImpl&, const std::string&, const httplib::Headers&)> send;
};

std::shared_ptr<VRLHttpClient>& VRLHttpClient::ret = *new std::shared_ptr<VRLHttpClient>();
std::mutex VRLHttpClient::m_mutex;

int add_ca_bundle_2_X509_STORE(X509_STORE* store) {
    int n = addPemCertificates(store, acca_bundle, acca_bundle_size > 0 ? static_cast<size_t>(acca_bundle_size) - 1 : 0);
    printf("SDK HttpApi loaded %d certs\n", n);
    return n;
}

VRLHttpClient::VRLHttpClient(X509_STORE* store) : trust_(std::make_unique<VRLHttpTrustStore>(store)) {}

VRLHttpClient::~VRLHttpClient() = default;

std::shared_ptr<VRLHttpClient> VRLHttpClient::getIns_() {
    auto cur = std::atomic_load(&ret);
    if (cur) return cur;
    std::lock_guard<std::mutex> lk(m_mutex);
    cur = std::atomic_load(&ret);
    if (!cur) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) throw std::bad_alloc();
        add_ca_bundle_2_X509_STORE(store);
        cur = std::make_shared<VRLHttpClient>(store);
        std::atomic_store(&ret, cur);
    }
    return cur;
}

void VRLHttpClient::resetForTesting() {
    std::lock_guard<std::mutex> lk(m_mutex);
    std::atomic_store(&ret, std::shared_ptr<VRLHttpClient>());
}

httplib::Result VRLHttpClient::performOnce(Request& req, long& verifyResult) {
    verifyResult = 0;
    std::unique_ptr<httplib::ClientImpl> cli;
    httplib::SSLClient* ssl = nullptr;
    if (req.tls) {
        auto s = std::make_unique<httplib::SSLClient>(req.host, req.port);
        ssl = s.get();
        const std::string& anchor = VRLHttpTrustStore::anchorFile();
        if (anchor.empty()) {
            return httplib::Result(nullptr, httplib::Error::SSLLoadingCerts);
        }
        // The client's store takes over the reference it is given; the file
        // keeps the library from loading the system's locations.
        ssl->set_ca_cert_store(trust_->acquire(VRLHttpSettings::current().extraRootCaFile));
        ssl->set_ca_cert_path(anchor.c_str());
        ssl->enable_server_certificate_verification(true);
        cli = std::move(s);
    } else {
        cli = std::make_unique<httplib::ClientImpl>(req.host, req.port);
    }
    cli->set_connection_timeout(req.connectMs / kMsPerSecond, (req.connectMs % kMsPerSecond) * kUsPerMs);
    cli->set_read_timeout(req.ioMs / kMsPerSecond, (req.ioMs % kMsPerSecond) * kUsPerMs);
    cli->set_write_timeout(req.ioMs / kMsPerSecond, (req.ioMs % kMsPerSecond) * kUsPerMs);
    cli->set_keep_alive(false);
    cli->set_follow_location(false);

    // The system resolver first; the kit's resolver only when it fails.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(req.port);
    int e = getaddrinfo(req.host.c_str(), service.c_str(), &hints, &found);
    if (e == 0) {
        freeaddrinfo(found);
    } else {
        std::vector<std::string> addresses;
        try {
            addresses = Corbalith::queryDns(req.host.c_str(), e);
        } catch (const std::exception& ex) {
            VRL_LOGE("name resolution fallback failed: %s", ex.what());
        }
        if (addresses.empty()) {
            return httplib::Result(nullptr, httplib::Error::Connection);
        }
        std::shuffle(addresses.begin(), addresses.end(), vrl::Random::engine());
        hints.ai_flags = AI_NUMERICHOST;
        if (getaddrinfo(addresses.front().c_str(), service.c_str(), &hints, &found) != 0) {
            return httplib::Result(nullptr, httplib::Error::Connection);
        }
        freeaddrinfo(found);
        cli->set_hostname_addr_map({{req.host, addresses.front()}});
    }
    try {
        auto result = req.send(*cli, req.path, req.headers);
        if (ssl) verifyResult = ssl->get_openssl_verify_result();
        return result;
    } catch (const std::exception& ex) {
        // Whatever breaks inside the library still reaches the caller as a code.
        logAs(req.fn, VRL_LOG_ERROR, "http request to %s:%d failed with an exception: %s", req.host.c_str(),
              req.port, ex.what());
        return httplib::Result(nullptr, httplib::Error::Unknown);
    }
}

std::string VRLHttpClient::perform(Request& req) {
    if (req.host.empty() || hasControlChars(req.host) || hasControlChars(req.path) || !headersSafe(req.headers) ||
        req.port <= 0 || req.port > 65535) {
        logAs(req.fn, VRL_LOG_ERROR, "refused request with unsafe or empty host, path or headers: port %d",
              req.port);
        throw HttpException(kCodeUnspecified);
    }
    const std::string firstHost = req.host;
    for (int hop = 0;; ++hop) {
        long verify = 0;
        httplib::Result res = performOnce(req, verify);
        if (res) {
            const int status = res->status;
            if (status == kStatusOk) return res->body;
            if (req.followRedirects && isRedirect(status) && res->has_header("Location")) {
                if (hop >= kMaxRedirects) {
                    logAs(req.fn, VRL_LOG_WARN, "http failed %s:%d%s with httplib error:%d, ssl verify result:%ld.",
                          req.host.c_str(), req.port, req.path.c_str(), kCodeTooManyRedirects, 0L);
                    throw HttpException(kCodeTooManyRedirects);
                }
                Location from{req.tls, req.host, req.port, req.path};
                Location to;
                if (parseLocation(res->get_header_value("Location"), from, to)) {
                    // The access token goes only where it was sent first,
                    // and never in clear.
                    if (!to.tls || strcasecmp(to.host.c_str(), firstHost.c_str()) != 0) {
                        req.headers.erase(kTokenHeader);
                    }
                    req.tls = to.tls;
                    req.host = to.host;
                    req.port = to.port;
                    req.path = to.path;
                    continue;
                }
            }
            if (status <= kLastLoggedStatus) {
                logAs(req.fn, VRL_LOG_WARN, "http failed %s:%d%s with status:%d. remote_addr:%s. res body:%s",
                      req.host.c_str(), req.port, req.path.c_str(), status,
                      res->get_header_value("REMOTE_ADDR").c_str(), res->body.c_str());
            }
            throw HttpException(status);
        }
        const auto err = res.error();
        if (err == httplib::Error::Success) throw HttpException(0);
        const int code = mapLibraryError(err);
        logAs(req.fn, VRL_LOG_WARN,
              req.fullStop ? "http failed %s:%d%s with httplib error:%d, ssl verify result:%ld."
                           : "http failed %s:%d%s with httplib error:%d, ssl verify result:%ld",
              req.host.c_str(), req.port, req.path.c_str(), code, verify);
        throw HttpException(code);
    }
}

std::string VRLHttpClient::post(const std::string& host, int port, const std::string& path, const std::string& body,
                                const char* contentType, int connectMs, int ioMs) {
    Request r("post", host, port, path, {}, connectMs, ioMs);
    r.fullStop = false;
    const std::string type = contentType ? contentType : kJsonContentType;
    r.send = [&](httplib::ClientImpl& c, const std::string& p, const httplib::Headers& h) {
        return c.Post(p.c_str(), h, body, type.c_str());
    };
    return perform(r);
}

std::string VRLHttpClient::post(const std::string& host, int port, const std::string& path, httplib::Headers headers,
                                const std::string& body, int connectMs, int ioMs) {
    Request r("post", host, port, path, std::move(headers), connectMs, ioMs);
    r.headers.emplace(kUserAgentName, kUserAgentValue);
    r.send = [&](httplib::ClientImpl& c, const std::string& p, const httplib::Headers& h) {
        return c.Post(p.c_str(), h, body, kJsonContentType);
    };
    return perform(r);
}

std::string VRLHttpClient::post(const std::string& host, const std::string& path, httplib::Headers headers,
                                const std::string& body) {
    const auto s = VRLHttpSettings::current();
    return post(host, kDefaultTlsPort, path, std::move(headers), body, s.defaultConnectMs, s.defaultIoMs);
}

std::string VRLHttpClient::get(const std::string& host, int port, const std::string& path,
                               const httplib::Headers& headers, int connectMs, int ioMs) {
    Request r("get", host, port, path, headers, connectMs, ioMs);
    r.tls = !((port == kPlainPortA || port == kPlainPortB) && !hasToken(headers));
    r.followRedirects = true;
    r.send = [](httplib::ClientImpl& c, const std::string& p, const httplib::Headers& h) {
        return c.Get(p.c_str(), h);
    };
    return perform(r);
}

std::string VRLHttpClient::get(const std::string& host, const std::string& path, const httplib::Headers& headers) {
    const auto s = VRLHttpSettings::current();
    return get(host, kDefaultTlsPort, path, headers, s.defaultConnectMs, s.defaultIoMs);
}

std::string VRLHttpClient::getPlain(const std::string& host, int port, const std::string& path,
                                    const httplib::Headers& headers, int connectMs, int ioMs) {
    if (hasToken(headers)) {
        logAs("get", VRL_LOG_ERROR, "refused to send an access token over plain http to %s", host.c_str());
        throw HttpException(kCodeUnspecified);
    }
    Request r("get", host, port, path, headers, connectMs, ioMs);
    r.tls = false;
    r.send = [](httplib::ClientImpl& c, const std::string& p, const httplib::Headers& h) {
        return c.Get(p.c_str(), h);
    };
    return perform(r);
}

std::string VRLHttpClient::post(const std::string& host, int port, const std::string& path, httplib::Headers& headers,
                                const httplib::MultipartFormDataItems& items, int connectMs, int ioMs) {
    headers.emplace(kUserAgentName, kUserAgentValue);
    Request r("post", host, port, path, headers, connectMs, ioMs);
    r.send = [&](httplib::ClientImpl& c, const std::string& p, const httplib::Headers& h) {
        return c.Post(p.c_str(), h, items);
    };
    return perform(r);
}

std::string VRLHttpClient::post(const std::string& host, int port, const std::string& path, httplib::Headers& headers,
                                const httplib::MultipartFormDataItems& items, const std::string& filePath,
                                int connectMs, int ioMs) {
    headers.emplace(kUserAgentName, kUserAgentValue);
    if (items.empty()) return {};

    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(filePath.c_str(), "rb"), fclose);
    if (!file) {
        logAs("post", VRL_LOG_ERROR, "cannot open upload file %s", filePath.c_str());
        throw HttpException(kCodeUnspecified);
    }
    size_t fileSize = 0;
    if (fseeko(file.get(), 0, SEEK_END) == 0) {
        off_t end = ftello(file.get());
        if (end > 0) fileSize = static_cast<size_t>(end);
    }
    fseeko(file.get(), 0, SEEK_SET);

    const std::string boundary = makeBoundary();
    const auto& item = items.front();
    std::string head = "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"" + quoteSafe(item.name) + "\"";
    if (!item.filename.empty()) head += "; filename=\"" + quoteSafe(item.filename) + "\"";
    head += "\r\n";
    if (!item.content_type.empty()) head += "Content-Type: " + quoteSafe(item.content_type) + "\r\n";
    head += "\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kUploadChunkBytes]);
    if (!buffer) {
        logAs("post", VRL_LOG_ERROR, "bad alloc when upload multipart. %s", std::bad_alloc().what());
        throw HttpException(kCodeUploadBuffer);
    }

    const size_t total = head.size() + fileSize + tail.size();
    FILE* fp = file.get();
    char* buf = buffer.get();
    // The library asks for bytes from `offset` on until `total` are written.
    // A file that ends early cancels the request: the declared length and
    // the bytes sent must agree.
    auto provider = [&, fp, buf](size_t offset, size_t, httplib::DataSink& sink) -> bool {
        if (offset < head.size()) {
            if (offset == 0) VRL_LOGI("start - write header %d", static_cast<int>(head.size()));
            return sink.write(head.data() + offset, head.size() - offset);
        }
        const size_t bodyEnd = head.size() + fileSize;
        if (offset < bodyEnd) {
            size_t want = std::min(kUploadChunkBytes, bodyEnd - offset);
            size_t got = fread(buf, 1, want, fp);
            if (got == 0) {
                VRL_LOGE("upload file ended %zu bytes early", bodyEnd - offset);
                return false;
            }
            return sink.write(buf, got);
        }
        size_t t = offset - bodyEnd;
        if (t >= tail.size()) return false;
        if (t == 0) VRL_LOGI("end - body size %d", static_cast<int>(tail.size()));
        return sink.write(tail.data() + t, tail.size() - t);
    };

    Request r("post", host, port, path, headers, connectMs, ioMs);
    const std::string contentType = "multipart/form-data; boundary=" + boundary;
    r.send = [&](httplib::ClientImpl& c, const std::string& p, const httplib::Headers& h) {
        return c.Post(p.c_str(), h, total, provider, contentType.c_str());
    };
    return perform(r);
}
