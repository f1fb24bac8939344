#pragma once
// The application's ear on call control. A delegate overrides the callbacks
// it uses; the others do nothing (the text getters answer an empty string).
// A delegate that overrides one `onCallEnd` keeps the other visible with
// `using VRLCallManagerDelegate::onCallEnd;`. Most callbacks run as their
// own task on the call manager's serial queue; the frame, level, call-event,
// custom-signal and call-status callbacks are called directly on the thread
// that reports them (the kit's main strand, a socket thread, the signal
// receive thread), so a delegate must be thread-safe.
//
// The manager holds delegates weakly (the application keeps them alive) and
// never re-posts a callback. A callback may call the manager back, but must
// not wait for the manager's queue (it may be running on it) or destroy the
// kit. Arguments are the delegate's to keep: shared pointers are shared,
// raw data pointers are valid only during the call.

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

    // ---- on the manager's queue ------------------------------------------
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
    // A call ended by an end signal ends here once, with the end code (this
    // side's hang-up, the peer's, the service's, or a failure of the media
    // session). A refusal, busy, a cancel or a time-out does not come here:
    // each has its own callback above.
    virtual void onCallEnd(long long /*sessionId*/, int /*code*/) {}
    virtual void onCallEnd(std::shared_ptr<VRLCallResultInfo> /*result*/) {}
    virtual void onMemberStateChange(std::shared_ptr<nlohmann::json> /*memberState*/) {}
    virtual void onMemberJoin(const long long* /*uids*/, int /*count*/, long long /*sessionId*/) {}
    virtual void onMemberLeave(const long long* /*uids*/, int /*count*/, long long /*sessionId*/) {}
    // ---- directly on the kit's main strand (VRLDispatch) ----------------------
    virtual void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> /*image*/,
                                         std::shared_ptr<VRLVideoFrameContext> /*context*/, long long /*uid*/) {}
    virtual void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> /*image*/,
                                        std::shared_ptr<VRLVideoFrameContext> /*context*/) {}
    // Directly on the signal receive thread.
    virtual void onReceiveCustomSignal(VRLCustomSignal /*signal*/) {}
    // Once a second during a call, directly from the manager's status timer
    // (on its queue).
    virtual void onCallStatus(std::shared_ptr<VRLCallStatus> /*status*/) {}
    // Directly on the kit's main strand.
    virtual void onAudioVolume(int /*level*/, long long /*uid*/) {}
    virtual void onAudioVolumeOfSelf(int /*level*/) {}
    // On the manager's queue; `data` is valid only during the call.
    virtual void onAppCommandReceived(const char* /*data*/, unsigned long /*length*/, long long /*uid*/) {}
    virtual void onAppDataReceived(const char* /*data*/, unsigned long /*length*/, long long /*uid*/) {}
    // A custom signal that arrived expired: directly on the signal receive thread.
    virtual void onCustomSignalTTLTimeOut(std::string /*id*/) {}
    // A sent custom signal the members did not confirm: on the manager's queue.
    virtual void onCustomSignalLost(std::string /*id*/) {}
    // Directly on the thread that saw the event: the media session's socket
    // thread, or the main strand for video stopped on low bandwidth.
    virtual void onCallEvent(VRLCallEvent /*event*/, long long /*uid*/) {}
    // Nothing calls the three text getters.
    virtual std::string nameOfCallerWithUid(long long /*uid*/) { return {}; }
    virtual std::string phoneNumberOfCallerWithUid(long long /*uid*/) { return {}; }
    virtual std::string localizedStringOfKey(std::string /*key*/) { return {}; }
    virtual void suggestPlaySound(VRLSuggestedPlaySound /*sound*/) {}
    virtual void beginRecordForSessionID(long long /*sessionId*/) {}
};
