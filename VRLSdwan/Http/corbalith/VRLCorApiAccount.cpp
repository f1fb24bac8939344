// Account endpoints: logins, token refresh, logout, account binding.

#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLCorApiParts.h"
#include "VRLSdwan/Http/corbalith/VRLJsonBody.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"

namespace {

using nlohmann::json;

constexpr const char* kDirectLoginPath = "/AccountMgr/app/directLogin";
constexpr const char* kLoginPath = "/AccountMgr/app/login";
constexpr const char* kSpecialLoginPath = "/AccountMgr/app/specialAccountLogin";
constexpr const char* kRefreshTokenPath = "/AccountMgr/app/refreshToken";
constexpr const char* kLogoutPath = "/AccountMgr/app/loginout";
constexpr const char* kBindAccountPath = "/AccountMgr/appserver/bindAccount";

// POST of `body` to path?appId=..., signed over the query and the body.
vrl::RestRequest appRequest(const char* path, const json& bodyDoc, const VRLOption& option, const std::string& key) {
    const std::string query = vrl::appIdQuery(option);
    // The compact text is built once and then both signed and sent. Serialising the document a
    // second time for sending would risk a difference in the bytes and a signature that no longer
    // matches.
    std::string body = vrl::compactJson(bodyDoc);
    // Must come before the return statement, which moves the body away. No token is passed, so
    // requests built here carry the Signature header without "atoken".
    auto headers = vrl::signedHeaders(query + body, key);
    return vrl::makeRestRequest(vrl::RestMethod::Post, option, vrl::withQuery(path, query), std::move(headers),
                                std::move(body));
}

}  // namespace

void VRLCorApi::loginDirect(std::string rid, uint64_t ctimestamp, std::string accountId, HttpCompletion completion,
                            VRLOption option) {
    json body = {{"accountId", accountId}, {"ctimestamp", ctimestamp}, {"rid", rid}};
    queue(appRequest(kDirectLoginPath, body, option, option.appSecret), std::move(completion));
}

void VRLCorApi::loginWithUid(int64_t uid, std::string rid, std::string secret, uint64_t ctimestamp,
                             HttpCompletion completion, VRLOption option) {
    json body = {{"ctimestamp", ctimestamp}, {"rid", rid}, {"secret", secret}, {"uid", uid}};
    queue(appRequest(kLoginPath, body, option, option.appSecret), std::move(completion));
}

void VRLCorApi::robotLogin(std::string accountId, std::string rid, uint64_t ctimestamp, HttpCompletion completion,
                           VRLOption option) {
    // The cast changes nothing in the JSON for values below 2^63; a larger value would be written
    // as a negative number.
    json body = {{"accountId", accountId}, {"ctimestamp", static_cast<int64_t>(ctimestamp)}, {"rid", rid}};
    queue(appRequest(kSpecialLoginPath, body, option, option.appSecret), std::move(completion));
}

void VRLCorApi::refreshTokenForUid(const VRLAccount& account, HttpCompletion completion, VRLOption option) {
    // The key proof: the service recomputes it from the key it issued at
    // login, so the token cannot be refreshed without that key.
    const std::string keyHex = VRLCommonUtil::bin_to_hex(account.ikey);
    // First of two hashes: the hex key followed by the verify word becomes a hex digest. The
    // second, below, hashes that digest followed by the timestamp and is sent as Base64, so the
    // proof differs from one timestamp to the next.
    const std::string h = VRLCommonUtil::sha256ToHex(keyHex + verifyWord());
    // Read once and kept as text, because the same digits go into the proof and into "ctimestamp";
    // two clock readings could differ by a millisecond and break the match. The field is therefore
    // a JSON string here, where the logins send a number.
    const std::string t = std::to_string(static_cast<uint64_t>(vrl::KitClock::serverMs()));
    json body = {{"appId", option.appID},
                 {"ctimestamp", t},
                 {"uid", account.uid},
                 {"verifyIKEY", VRLCommonUtil::sha256ToBase64(h + t)}};
    queue(appRequest(kRefreshTokenPath, body, option, option.appSecret), std::move(completion));
}

void VRLCorApi::logoutForUid(const VRLAccount& account, HttpCompletion completion, VRLOption option) {
    // The application id travels in the body, not in a query, so appRequest does not fit and the
    // signature covers the body alone.
    std::string body = vrl::compactJson(json{{"appId", option.appID}, {"uid", account.uid}});
    // The token is copied into the headers, so the account need not outlive this call.
    auto headers = vrl::signedHeaders(body, option.appSecret, &account.atoken);
    queue(vrl::makeRestRequest(vrl::RestMethod::Post, option, kLogoutPath, std::move(headers), std::move(body)),
          std::move(completion));
}

void VRLCorApi::bindAccount(std::string accountId, std::string rid, int16_t countryCode, std::string accountType,
                            int64_t ctimestamp, std::string signKey, HttpCompletion completion, VRLOption option) {
    json body = {{"accountId", accountId},
                 {"accountType", accountType},
                 {"countryCode", static_cast<int>(countryCode)},
                 {"ctimestamp", ctimestamp},
                 {"rid", rid}};
    // Signed with the key the caller supplies, unlike the other calls here, which use the
    // application secret from the option.
    queue(appRequest(kBindAccountPath, body, option, signKey), std::move(completion));
}
