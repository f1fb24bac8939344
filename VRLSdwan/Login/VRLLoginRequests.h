#pragma once
// The five account requests the login flows send. Production uses
// VRLHttpLoginRequests over the REST facade; tests substitute a scripted
// double. Each operation queues its request and returns at once; the reply
// is called exactly once, on a worker thread, with the service status (or
// the transport failure code), the "response" payload (JSON null on failure)
// and the error code (0 on success).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/VRLAccount.h"

class VRLLoginRequests {
public:
    using Reply = std::function<void(int status, std::shared_ptr<const nlohmann::json> response, int error)>;

    virtual ~VRLLoginRequests() = default;

    virtual void loginDirect(const std::string& rid, uint64_t ctimestamp, const std::string& accountId,
                             Reply reply) = 0;
    virtual void loginWithUid(int64_t uid, const std::string& rid, const std::string& secret, uint64_t ctimestamp,
                              Reply reply) = 0;
    virtual void robotLogin(const std::string& accountId, const std::string& rid, uint64_t ctimestamp,
                            Reply reply) = 0;
    virtual void refreshToken(const VRLAccount& account, Reply reply) = 0;
    virtual void logout(const VRLAccount& account, Reply reply) = 0;
};
