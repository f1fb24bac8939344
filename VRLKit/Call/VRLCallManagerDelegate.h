#pragma once
// The application's ear on call control. A delegate overrides the callbacks
// it uses; the others do nothing (the text getters answer an empty string).
// A delegate that overrides one `onCallEnd` keeps the other visible with
// `using VRLCallManagerDelegate::onCallEnd;`. Most callbacks run as their
// own task on the call manager's serial queue; the frame, level, call-event,
// custom-signal and call-status callbacks are called directly on the thread
// that reports them, so a delegate must be thread-safe.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "VRLKit/Call/VRLCallTypes.h"
#include "VRLKit/Call/VRLCustomSignal.h"

class OXVideoImageBuffer;
class VRLCallStatus;
class VRLVideoFrameContext;

class VRLCallManagerDelegate {
public:
    virtual ~VRLCallManagerDelegate() = default;

    virtual void onInvite(long long /*sessionId*/, long long /*uid*/) {}
    virtual void onCancel(long long /*sessionId*/, long long /*peer*/) {}
    virtual void onCallingTimeout(long long /*sessionId*/, long long /*peer*/) {}
    // Nothing calls it.
    virtual void onReceiveRing(long long /*sessionId*/, long long /*peer*/) {}
    virtual void onReceiveAccepted(long long /*sessionId*/, long long /*peer*/) {}
    virtual void onReceiveRejected(long long /*sessionId*/, long long /*peer*/, int /*code*/) {}
    virtual void onReceiveBusy(long long /*sessionId*/, long long /*peer*/) {}
    virtual void onReceiveInvite(long long /*sessionId*/, long long /*caller*/, VRLCallMediaType /*media*/,
                                 std::string /*title*/) {}
    virtual void onReceiveCancel(long long /*sessionId*/, long long /*peer*/) {}
    virtual void onAccept(long long /*sessionId*/, long long /*peer*/) {}
    virtual void onReject(long long /*sessionId*/, long long /*peer*/) {}
    virtual void onCalledTimeout(long long /*sessionId*/, long long /*peer*/) {}
    virtual void onCallEstablished(long long /*sessionId*/) {}
    virtual void onCallEnd(long long /*sessionId*/, int /*code*/) {}
    virtual void onCallEnd(std::shared_ptr<VRLCallResultInfo> /*result*/) {}
    virtual void onMemberStateChange(std::shared_ptr<nlohmann::json> /*memberState*/) {}
    virtual void onMemberJoin(const long long* /*uids*/, int /*count*/, long long /*sessionId*/) {}
    virtual void onMemberLeave(const long long* /*uids*/, int /*count*/, long long /*sessionId*/) {}
    virtual void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> /*image*/,
                                         std::shared_ptr<VRLVideoFrameContext> /*context*/, long long /*uid*/) {}
    virtual void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> /*image*/,
                                        std::shared_ptr<VRLVideoFrameContext> /*context*/) {}
    virtual void onReceiveCustomSignal(VRLCustomSignal /*signal*/) {}
    virtual void onCallStatus(std::shared_ptr<VRLCallStatus> /*status*/) {}
    virtual void onAudioVolume(int /*level*/, long long /*uid*/) {}
    virtual void onAudioVolumeOfSelf(int /*level*/) {}
    virtual void onAppCommandReceived(const char* /*data*/, unsigned long /*length*/, long long /*uid*/) {}
    virtual void onAppDataReceived(const char* /*data*/, unsigned long /*length*/, long long /*uid*/) {}
    virtual void onCustomSignalTTLTimeOut(std::string /*id*/) {}
    virtual void onCustomSignalLost(std::string /*id*/) {}
    virtual void onCallEvent(VRLCallEvent /*event*/, long long /*uid*/) {}
    // Nothing calls the three text getters.
    virtual std::string nameOfCallerWithUid(long long /*uid*/) { return {}; }
    virtual std::string phoneNumberOfCallerWithUid(long long /*uid*/) { return {}; }
    virtual std::string localizedStringOfKey(std::string /*key*/) { return {}; }
    virtual void suggestPlaySound(VRLSuggestedPlaySound /*sound*/) {}
    virtual void beginRecordForSessionID(long long /*sessionId*/) {}
};
