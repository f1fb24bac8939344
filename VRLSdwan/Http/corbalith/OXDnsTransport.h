#pragma once
// The HTTP requests the kit's resolver (OXCustomDNS) sends to its sources.
// The resolver owns this interface and the kit's HTTP client implements it
// (in VRLHttpClient.cpp): the client falls back to the resolver when the
// system resolver fails, so the resolver must not depend on the client's
// header in turn.
//
// Both return the body of a 200 answer or throw HttpException, exactly as
// the client's GETs of the same name do.

#include <httplib.h>

#include <cstddef>
#include <string>

namespace Corbalith {

// VRLHttpClient::get: TLS unless the port is 80 or 8080; follows redirects.
std::string dnsGet(const std::string& host, int port, const std::string& path, const httplib::Headers& headers,
                   int connectMs, int ioMs, size_t maxReplyBytes);
// VRLHttpClient::getPlain: plain HTTP on any port.
std::string dnsGetPlain(const std::string& host, int port, const std::string& path, const httplib::Headers& headers,
                        int connectMs, int ioMs, size_t maxReplyBytes);

}  // namespace Corbalith
