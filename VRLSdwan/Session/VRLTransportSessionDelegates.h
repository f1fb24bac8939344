/*
 * Abstract callbacks through which a session passes out received payloads, events and requests,
 * and gets back the few answers it needs. The header has no state or default behaviour, so an
 * implementer must define each callback of its interface. The session holds its delegates by
 * shared_ptr, so a delegate that stores the session pointer it is given forms a cycle that lasts
 * until one side lets go.
 */
#pragma once
// The four parties a media session reports to: the call manager, and the
// audio, video and data engines. Every call carries the session first.

#include <memory>

#include "VRLSdwan/Metrix/OXMemberUIOfMeInfo.h"
#include "VRLSdwan/Metrix/VRLMetrixDelegate.h"
#include "VRLSdwan/UIProxy/OXVideoDecoderCapacity.h"
#include "VRLSdwan/Utils/shared_buffer.h"

// A forward declaration is enough, as the signatures only name shared_ptr to it; the session's own
// header includes this one.
class VRLTransportSession;

class VRLTransportSessionDelegate {
public:
    virtual void sessionOnEvent(std::shared_ptr<VRLTransportSession> session, VRLDeviceStatusEvent event,
                                long long uid) = 0;
    virtual ~VRLTransportSessionDelegate() = default;
};

class VRLTransportSessionAudioDelegate {
public:
    virtual void didReceiveAudioData(std::shared_ptr<VRLTransportSession> session, shared_const_buffer payload,
                                     shared_const_buffer context, short seq, long long uid) = 0;
    virtual int requestJitterBufferAudioRepeatFactorOf(std::shared_ptr<VRLTransportSession> session,
                                                       long long uid) = 0;
    virtual ~VRLTransportSessionAudioDelegate() = default;
};

class VRLTransportSessionVideoDelegate {
public:
    virtual void didReceiveVideoData(std::shared_ptr<VRLTransportSession> session, shared_const_buffer payload,
                                     shared_const_buffer context, short seq, long long uid) = 0;
    virtual void askForIFrameFrom(std::shared_ptr<VRLTransportSession> session, long long uid, bool isThumb,
                                  std::shared_ptr<OXVideoDecoderCapacity> capacity) = 0;
    // The answer comes back through the four pointers, and the void return leaves no way to report
    // that uid has no view.
    virtual void requestUIInfoViewPos(std::shared_ptr<VRLTransportSession> session, int* x, int* y, int* w, int* h,
                                      long long uid) = 0;
    // Neither this call nor notifySelfDisplayed carries the session, so an implementer serving
    // several sessions can't tell from the arguments which one is calling.
    virtual void notifyNotSeenInUI(const long long* uids, unsigned long count) = 0;
    virtual void stopAcceptVideoForLowBandwidth(std::shared_ptr<VRLTransportSession> session, bool stop) = 0;
    virtual void memberUIOfMeInfoChanged(std::shared_ptr<VRLTransportSession> session, long long uid,
                                         std::shared_ptr<OXMemberUIOfMeInfo> info) = 0;
    virtual void notifySelfDisplayed(bool displayed) = 0;
    virtual ~VRLTransportSessionVideoDelegate() = default;
};

class VRLTransportSessionDataDelegate {
public:
    virtual void didReceiveData(std::shared_ptr<VRLTransportSession> session, shared_const_buffer payload,
                                shared_const_buffer context, short seq, long long uid) = 0;
    virtual ~VRLTransportSessionDataDelegate() = default;
};
