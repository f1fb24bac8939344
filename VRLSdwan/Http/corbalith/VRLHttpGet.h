#pragma once
// The GETs that the HTTP layer's own helpers send: the kit's resolver
// (OXCustomDNS) asking its sources, and the public-address query
// (VRLPublicIpQuery). They reach the kit's HTTP client only through these
// two functions, which the client implements (in VRLHttpClient.cpp): the
// client falls back to the resolver and reads the settings, so neither
// helper may depend on the client's header in turn.
//
// Both return the body of a 200 answer or throw HttpException, exactly as
// the shared client's GETs of the same kind do.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrl {

// VRLHttpClient::get on the shared client: TLS unless the port is 80 or
// 8080; follows redirects. `maxReplyBytes` 0: the settings' API bound.
// `deadlineMs` (KitClock's steady ms, 0: none) may end the request sooner
// than the settings' whole-request deadline.
std::string httpGet(const std::string& host, int port, const std::string& path, const httplib::Headers& headers,
                    int connectMs, int ioMs, size_t maxReplyBytes = 0, int64_t deadlineMs = 0);
// VRLHttpClient::getPlain on the shared client: plain HTTP on any port.
std::string httpGetPlain(const std::string& host, int port, const std::string& path, const httplib::Headers& headers,
                         int connectMs, int ioMs, size_t maxReplyBytes = 0, int64_t deadlineMs = 0);

}  // namespace vrl
