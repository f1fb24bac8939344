#pragma once
// The kit's only HTTP client. Every call opens one new connection (TLS unless
// a GET goes to port 80 or 8080 without an access token), sends one request,
// and returns the body of a 200 answer or throws HttpException.
//
// TLS always verifies the peer's chain and host name against the kit's own
// store: the built-in roots (acca_bundle) plus the roots of the setting
// VRLHttpSettings::extraRootCaFile. The system's certificate locations are
// never consulted. When the system resolver cannot resolve a host, the
// kit's resolver (Corbalith::queryDns) is asked and one of its addresses is
// used, while SNI, the Host header and the name check keep the real name.
//
// The exchange itself is the kit's own (VRLHttpConnection and
// VRLHttpReplyReader); cpp-httplib provides only the header, multipart and
// data-sink types of this interface. Every request has a whole-request
// deadline (VRLHttpSettings::requestDeadlineMs), and every reply is read
// within VRLHttpLimits and a body bound per endpoint family: a reply past
// any bound, or a server too slow for the deadline, fails with code 4.
// Redirects (GET only) keep credential headers only while scheme, host and
// port stay the same.

#include <openssl/x509.h>

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "VRLSdwan/Http/corbalith/HttpException.h"
#include "VRLSdwan/Http/corbalith/VRLCaBundle.h"
#include "VRLSdwan/Http/corbalith/VRLHttpReplyReader.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLHttpConnection;
class VRLHttpTrustStore;
struct addrinfo;

class VRLHttpClient {
public:
    // Takes ownership of `store` (the built-in roots).
    explicit VRLHttpClient(X509_STORE* store);
    ~VRLHttpClient();
    VRLHttpClient(const VRLHttpClient&) = delete;
    VRLHttpClient& operator=(const VRLHttpClient&) = delete;

    // The process-wide client, made on first use (the built-in roots are
    // loaded once; "SDK HttpApi loaded %d certs" is printed then).
    static std::shared_ptr<VRLHttpClient> getIns_() VRL_EXCLUDES(m_mutex());
    // Drops the shared client, so the next getIns_ builds it (and its store) again.
    static void resetForTesting() VRL_EXCLUDES(m_mutex());

    // POST of `body` with `contentType` (null: JSON in UTF-8).
    std::string post(const std::string& host, int port, const std::string& path, const std::string& body,
                     const char* contentType, int connectMs, int ioMs);
    // POST of a JSON body with the caller's headers and "User-Agent: Cor-Mac".
    std::string post(const std::string& host, int port, const std::string& path, httplib::Headers headers,
                     const std::string& body, int connectMs, int ioMs);
    // The same on port 443 with the default time-outs.
    std::string post(const std::string& host, const std::string& path, httplib::Headers headers,
                     const std::string& body);

    // GET, following redirects. Plain HTTP when the port is 80 or 8080 and
    // no "atoken" header is present (a token never travels in clear; such a
    // request uses TLS on that port). A redirect to another host, or to
    // plain HTTP, drops the "atoken" header.
    // `maxReplyBytes` bounds the reply body (0: the settings' API bound);
    // `deadlineMs` (KitClock's steady ms, 0: none) may end the request
    // sooner than the settings' whole-request deadline.
    std::string get(const std::string& host, int port, const std::string& path, const httplib::Headers& headers,
                    int connectMs, int ioMs, size_t maxReplyBytes = 0, int64_t deadlineMs = 0);
    // The same on port 443 with the default time-outs.
    std::string get(const std::string& host, const std::string& path, const httplib::Headers& headers);
    // GET over plain HTTP on any port, for sources that have no TLS (the
    // HTTP-DNS service's plain addresses). Refuses requests with "atoken".
    std::string getPlain(const std::string& host, int port, const std::string& path,
                         const httplib::Headers& headers, int connectMs, int ioMs, size_t maxReplyBytes = 0,
                         int64_t deadlineMs = 0);

    // POST of in-memory multipart items; adds "User-Agent: Cor-Mac" to
    // `headers`.
    std::string post(const std::string& host, int port, const std::string& path, httplib::Headers& headers,
                     const httplib::MultipartFormDataItems& items, int connectMs, int ioMs);
    // Streaming multipart upload of `filePath` as the content of the first
    // item (further items are ignored; an empty list sends nothing and
    // returns ""). The file is read in 128 KiB chunks; the declared length
    // is head + file size + tail, and a file that cannot be opened, or that
    // shrinks while it is sent, fails the request instead of sending a body
    // of another length. Adds "User-Agent: Cor-Mac" to `headers`.
    std::string post(const std::string& host, int port, const std::string& path, httplib::Headers& headers,
                     const httplib::MultipartFormDataItems& items, const std::string& filePath, int connectMs,
                     int ioMs);

    // Size of the streaming upload's read buffer.
    static constexpr size_t kUploadChunkBytes = 128 * 1024;

private:
    struct Request;
    std::string perform(Request& req);
    // One exchange without redirects: 0 with `reply`, or an error code
    // (`why` names a refused reply).
    int performOnce(Request& req, long& verifyResult, VRLHttpReply& reply, std::string& why);
    static addrinfo* resolve(const std::string& host, int port);
    static int sendRequest(VRLHttpConnection& conn, Request& req);

    std::unique_ptr<VRLHttpTrustStore> trust_;

    // The shared client's slot and the lock that serialises its making and
    // dropping, both made on first use and never destroyed. The slot itself
    // is read and written atomically, so getIns_ finds a made client without
    // the lock.
    static std::shared_ptr<VRLHttpClient>& ret();
    static vrl::Mutex& m_mutex();
};

// Adds every certificate of acca_bundle to `store`; returns how many the
// store accepted.
int add_ca_bundle_2_X509_STORE(X509_STORE* store);
