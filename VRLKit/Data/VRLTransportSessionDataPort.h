#pragma once
// Joins the data engine to a call's media transport session: the engine's
// sends go to the session's data send queues, and the session's complete
// data frames come back to the engine. The session keeps this port as its
// data delegate (a shared reference, dropped when the session closes); the
// engine keeps it as its transport until it stops.

#include <memory>

#include "VRLKit/Data/VRLDataTransport.h"
#include "VRLSdwan/Session/VRLTransportSessionDelegates.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLTransportSession;

class VRLTransportSessionDataPort : public VRLDataTransport,
                                    public VRLTransportSessionDataDelegate,
                                    public std::enable_shared_from_this<VRLTransportSessionDataPort> {
public:
    static std::shared_ptr<VRLTransportSessionDataPort> create(std::shared_ptr<VRLTransportSession> session);

    void sendData(shared_const_buffer data, shared_const_buffer context, short seq) override;
    void sendData(shared_const_buffer data, shared_const_buffer context, short seq, long long to) override;
    // Makes this port the session's data delegate, passing frames to `delegate`.
    void setDataDelegate(std::shared_ptr<VRLDataTransportDelegate> delegate) override;

    void didReceiveData(std::shared_ptr<VRLTransportSession> session, shared_const_buffer payload,
                        shared_const_buffer context, short seq, long long uid) override;

    const std::shared_ptr<VRLTransportSession>& session() const { return session_; }

private:
    explicit VRLTransportSessionDataPort(std::shared_ptr<VRLTransportSession> session)
        : session_(std::move(session)) {}

    const std::shared_ptr<VRLTransportSession> session_;
    mutable vrl::Mutex mutex_;
    std::shared_ptr<VRLDataTransportDelegate> delegate_ VRL_GUARDED_BY(mutex_);
};
