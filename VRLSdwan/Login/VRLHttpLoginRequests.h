/*
 * Carries the login flows' requests to a shared VRLHttpApi, which does the sending and answers
 * through the given Reply.
 */
#pragma once
// The login flows' account requests, sent through the REST facade.

#include <memory>

#include "VRLSdwan/Login/VRLLoginRequests.h"

// A forward declaration is enough, since this header only holds and passes a shared pointer to the
// class.
class VRLHttpApi;

class VRLHttpLoginRequests : public VRLLoginRequests {
public:
    explicit VRLHttpLoginRequests(std::shared_ptr<VRLHttpApi> api);

    void loginDirect(const std::string& rid, uint64_t ctimestamp, const std::string& accountId,
                     Reply reply) override;
    void loginWithUid(int64_t uid, const std::string& rid, const std::string& secret, uint64_t ctimestamp,
                      Reply reply) override;
    void robotLogin(const std::string& accountId, const std::string& rid, uint64_t ctimestamp, Reply reply) override;
    void refreshToken(const VRLAccount& account, Reply reply) override;
    void logout(const VRLAccount& account, Reply reply) override;

    const std::shared_ptr<VRLHttpApi>& api() const { return api_; }

private:
    // Shared ownership keeps the facade alive as long as this object.
    std::shared_ptr<VRLHttpApi> api_;
};
