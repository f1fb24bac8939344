#include "VRLSdwan/Login/VRLHttpLoginRequests.h"

#include "VRLSdwan/Login/VRLLoginManagerImpl.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"

namespace {

// The request core's four-argument completion, narrowed to what the login
// flows read: the status, the "response" payload and the error code.
HttpCompletion adapt(VRLLoginRequests::Reply reply) {
    return [reply = std::move(reply)](std::shared_ptr<nlohmann::json>, int status, HttpResult result, int error) {
        std::shared_ptr<const nlohmann::json> payload;
        if (auto* json = boost::get<std::shared_ptr<nlohmann::json>>(&result)) payload = *json;
        if (!payload) payload = std::make_shared<const nlohmann::json>();
        reply(status, std::move(payload), error);
    };
}

}  // namespace

VRLHttpLoginRequests::VRLHttpLoginRequests(std::shared_ptr<VRLHttpApi> api) : api_(std::move(api)) {}

void VRLHttpLoginRequests::loginDirect(const std::string& rid, uint64_t ctimestamp, const std::string& accountId,
                                       Reply reply) {
    api_->apiloginDirect(rid, ctimestamp, accountId, adapt(std::move(reply)));
}

void VRLHttpLoginRequests::loginWithUid(int64_t uid, const std::string& rid, const std::string& secret,
                                        uint64_t ctimestamp, Reply reply) {
    api_->apiLoginWithUid(uid, rid, secret, ctimestamp, adapt(std::move(reply)));
}

void VRLHttpLoginRequests::robotLogin(const std::string& accountId, const std::string& rid, uint64_t ctimestamp,
                                      Reply reply) {
    api_->apiRobotLogin(accountId, rid, ctimestamp, adapt(std::move(reply)));
}

void VRLHttpLoginRequests::refreshToken(const VRLAccount& account, Reply reply) {
    api_->apiRefreshTokenForUid(account, adapt(std::move(reply)));
}

void VRLHttpLoginRequests::logout(const VRLAccount& account, Reply reply) {
    api_->apiLogoutForUid(account, adapt(std::move(reply)));
}

// The manager as the transport core's service factory makes it: over the
// REST facade. Kept here so only users of the facade link it.
VRLLoginManagerImpl::VRLLoginManagerImpl(const VRLOption& option, std::shared_ptr<VRLHttpApi> httpApi,
                                         std::shared_ptr<VRLNetworkState> networkState, const std::string& dataDir)
    : VRLLoginManagerImpl(std::make_shared<VRLHttpLoginRequests>(std::move(httpApi)), std::move(networkState),
                          dataDir) {
    option_ = &option;
}
