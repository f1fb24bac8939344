// Relay-list endpoints: address lists, lists with public keys, and the
// public keys of named relays.

#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLCorApiParts.h"
#include "VRLSdwan/Http/corbalith/VRLQueryString.h"

namespace {

constexpr const char* kSessionRelayPath = "/relay/list/sessionrelay";
constexpr const char* kUdpRelayPath = "/relay/list/udprelay";
constexpr const char* kSessionRelayWithAuthPath = "/relaymgr/relay/list/sessionrelaywithauth";
constexpr const char* kUdpRelayWithAuthPath = "/relaymgr/relay/list/udprelaywithauth";
constexpr const char* kSessionRelayPubPath = "/relaymgr/relay/info/getsessionrelaypub";
constexpr const char* kUdpRelayPubPath = "/relaymgr/relay/info/getudprelaypub";

// "address=A&address=B&": each address encoded so that it cannot add a
// parameter (ip:port texts pass unchanged); the trailing "&" is part of the
// protocol's signed text.
std::string addressQuery(const std::vector<std::string>& addresses) {
    // The addresses "a" and "b" give "address=a&address=b&". Order and duplicates are kept, and an
    // empty list gives an empty query, without a stray "&".
    std::string query;
    for (const auto& a : addresses) query += "address=" + vrl::encodeQueryValue(a) + "&";
    return query;
}

}  // namespace

void VRLCorApi::getSessionRelay(const VRLAccount& account, HttpCompletion completion, VRLOption option) {
    // The request has neither query nor body, so the signed text is empty. The signature then
    // depends on the application secret alone, and the account is told apart by its token header.
    queue(vrl::makeRestRequest(vrl::RestMethod::Get, option, kSessionRelayPath,
                               vrl::signedHeaders(std::string(), option.appSecret, &account.atoken)),
          std::move(completion));
}

void VRLCorApi::getUdpRelay(const VRLAccount& account, HttpCompletion completion, VRLOption option) {
    // Built just like getSessionRelay, down to the empty signed text; only the path differs.
    queue(vrl::makeRestRequest(vrl::RestMethod::Get, option, kUdpRelayPath,
                               vrl::signedHeaders(std::string(), option.appSecret, &account.atoken)),
          std::move(completion));
}

void VRLCorApi::getSessionRelayWithAuth(const VRLAccount& account, HttpCompletion completion,
                                        const VRLOption& option) {
    httplib::Headers headers;
    // The helper fills the header map in place, so it has to run before the next statement moves
    // the map into queueExecute. Both texts are empty because this request has no parameters and
    // no body.
    make_header_with_sign(headers, std::string(), std::string(), account, option);
    queueExecute(kSessionRelayWithAuthPath, std::string(), std::move(headers), option, std::move(completion));
}

void VRLCorApi::getUDPRelayWithAuth(const VRLAccount& account, HttpCompletion completion, const VRLOption& option) {
    httplib::Headers headers;
    // Same order as in getSessionRelayWithAuth: fill the headers, then hand them over.
    make_header_with_sign(headers, std::string(), std::string(), account, option);
    queueExecute(kUdpRelayWithAuthPath, std::string(), std::move(headers), option, std::move(completion));
}

void VRLCorApi::getSessionRelayPub(const VRLAccount& account, const std::vector<std::string>& addresses,
                                   HttpCompletion completion, const VRLOption& option) {
    // Built once and given to both the signing helper and queueExecute. The trailing "&" must be
    // the same in both, so neither call should trim or rebuild the text.
    const std::string query = addressQuery(addresses);
    httplib::Headers headers;
    make_header_with_sign(headers, query, std::string(), account, option);
    queueExecute(kSessionRelayPubPath, query, std::move(headers), option, std::move(completion));
}

void VRLCorApi::getUDPRelayPub(const VRLAccount& account, const std::vector<std::string>& addresses,
                               HttpCompletion completion, const VRLOption& option) {
    // As in getSessionRelayPub, this one text is both signed and sent, so a change to its format
    // belongs in addressQuery, where it reaches both calls.
    const std::string query = addressQuery(addresses);
    httplib::Headers headers;
    make_header_with_sign(headers, query, std::string(), account, option);
    queueExecute(kUdpRelayPubPath, query, std::move(headers), option, std::move(completion));
}
