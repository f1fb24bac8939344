/*
 * Turns the public-address setting into a query callback for the device facts, and runs that query
 * as a GET whose answer passes only as a numeric IP address. applyPublicIpQuerySetting compares
 * the setting with the service it last recorded and registers a callback only on a change. The
 * callback carries its own copy of the service into fetchPublicIp, which reports a failure as an
 * empty string.
 */
#include "VRLSdwan/Http/corbalith/VRLPublicIpQuery.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "VRLSdwan/Http/corbalith/HttpException.h"
#include "VRLSdwan/Http/corbalith/VRLHttpGet.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {

namespace {

// Longest IPv6 text (with an embedded IPv4 part) is 45 characters.
constexpr size_t kMaxAddressText = INET6_ADDRSTRLEN;

// The service the settings last pointed the device facts at.
struct Installed {
    vrl::Mutex mutex;
    VRLHttpEndpoint service VRL_GUARDED_BY(mutex);
};

Installed& installed() {
    static Installed* i = new Installed();  // never destroyed: read during exit
    return *i;
}

std::string urlOf(const VRLHttpEndpoint& e) {
    const bool v6 = e.host.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port) + kPublicIpPath;
}

}  // namespace

bool isIpAddressText(const std::string& text) {
    if (text.empty() || text.size() > kMaxAddressText) return false;
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string fetchPublicIp(const VRLHttpEndpoint& service, int connectMs, int ioMs) {
    if (service.empty()) return std::string();
    std::string text;
    try {
        text = httpGet(service.host, service.port, kPublicIpPath, {}, connectMs, ioMs);
    } catch (const HttpException& e) {
        VRL_LOGW("public IP query failed. code:%d", e.code);
        return std::string();
    }
    const size_t lastBreak = text.rfind('\n');
    if (lastBreak != std::string::npos) text.resize(lastBreak);
    if (!isIpAddressText(text)) {
        VRL_LOGW("public IP query answered something that is not an address (%d bytes)",
                 static_cast<int>(text.size()));
        return std::string();
    }
    return text;
}

void applyPublicIpQuerySetting() {
    auto& slot = installed();
    // Held until the device facts are updated, so two callers at once cannot leave the slot naming
    // one service and the facts another.
    vrl::LockGuard lk(slot.mutex);
    const VRLHttpEndpoint next = settings::http::publicIpQuery.get();
    if (next.host == slot.service.host && next.port == slot.service.port) return;
    slot.service = next;
    if (next.empty()) {
        VRLDeviceInfo::sharedInst().setPublicIpQuery(std::string(), nullptr);
        return;
    }
    // The time-outs are read at each query, so a change of them alone applies too.
    VRLDeviceInfo::sharedInst().setPublicIpQuery(urlOf(next), [next](const std::string&) {
        return fetchPublicIp(next, static_cast<int>(settings::http::publicIpConnectMs.get()),
                             static_cast<int>(settings::http::publicIpIoMs.get()));
    });
}

}  // namespace vrl
