#pragma once
// The call API the application drives, held as a shared pointer. Operations
// marked "posts" do their work later, on the call manager's serial queue,
// and throw the registration guard (a const char*) before the manager is
// registered.
//
// The table is filled in its fixed order as the operations are built; the
// media, device and data operations are still to come, after hangup and
// close in their places.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Call/VRLCallTypes.h"
#include "VRLKit/Call/VRLCustomSignal.h"

class VRLCallInfo;
class VRLCallManagerDelegate;

class VRLCallManagerProtocol {
public:
    virtual ~VRLCallManagerProtocol() = default;

    // Results in the three references; starts the audio device when asked.
    virtual void prepareDevices(bool& microphone, bool& speaker, bool& camera, bool startAudio) = 0;
    virtual void stopDevicesWhenNotInCall() = 0;
    // Post. The option is not read; the completion (may be empty) gets 0
    // on the manager's queue once the call was placed or refused.
    virtual void callOneOne(long long uid, VRLCallMediaType media, std::shared_ptr<VRLCallOption> option,
                            std::function<void(int)> completion) = 0;
    virtual void callMultiparty(std::vector<long long> callees, VRLCallMediaType media,
                                std::shared_ptr<VRLCallOption> option, std::function<void(int)> completion) = 0;
    virtual void joinMultiparty(long long sessionId, VRLCallMediaType media, std::shared_ptr<VRLCallOption> option,
                                std::function<void(int)> completion) = 0;
    // Post (nothing for an empty list); the member operation goes out for
    // the current call only, and the completion gets 0 on the queue.
    virtual void inviteMultiparty(std::vector<long long> uids, long long sessionId,
                                  std::function<void(int)> completion) = 0;
    virtual void kickMultiparty(std::vector<long long> uids, long long sessionId,
                                std::function<void(int)> completion) = 0;
    // Post; each is refused (and logged) outside the states it serves.
    virtual void accept() = 0;
    virtual void reject() = 0;
    virtual void cancel() = 0;
    virtual void hangup() = 0;
    virtual void hangupAndCloseSession() = 0;
    // The receiver is the signal's own `to`; the second argument is not used.
    virtual void sendCustomSignal(VRLCustomSignal signal, long long uid) = 0;
    // The live record, shared; later calls change what the caller sees.
    virtual std::shared_ptr<VRLCallInfo> getCurrentCallInfo() = 0;
    // "Idle", "Calling", "Called" or "InCall"; empty after teardown.
    virtual std::string currentCallState() = 0;
    virtual void addDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) = 0;
    virtual void removeDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) = 0;
    virtual void close() = 0;
};
