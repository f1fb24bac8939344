#pragma once
// The state keep-alive of a multiparty call: reports to the service the
// membership and relay change times, the relay priorities and the custom
// signals this user holds. Nothing goes out without a media session.

#include <memory>

class VRLCallInfo;
class VRLCallManager;
class VRLTransportSession;

void sendSyncSignal(std::shared_ptr<VRLCallManager> manager, std::shared_ptr<VRLTransportSession> session,
                    std::shared_ptr<VRLCallInfo> callInfo);
