#pragma once
// The data channel of one client: sends a call's data frames through the
// media transport session and dispatches received frames by type:
//   1        whiteboard commands, to the whiteboard registered under the
//            command's id, on the dispatch pool's main strand;
//   2        video-transform commands, to the raw handler of that type;
//   200, 201 the application's commands and data, to the delegate;
//   others   logged and dropped.
// Broadcast frames go out at once; frames to one member are spaced at least
// kUnicastSpacingMs apart. The spacing wait holds only the unicast send
// order, never the engine's lock, so receipts and broadcasts pass meanwhile.
//
// Frames carry application data (which can hold secrets): info-level lines
// give type, size and sequence only; the printable head of a frame is
// logged at debug level.
//
// Created once per kit with init() and owned by a shared pointer; started and
// stopped with each call. Stop forgets the whiteboards and the session.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "VRLKit/Data/OXDataRawRecvHandler.h"
#include "VRLKit/Data/VRLDataEngineDelegate.h"
#include "VRLKit/Data/VRLDataFrameContext.h"
#include "VRLKit/Data/VRLDataTransport.h"
#include "VRLKit/Data/VRLWhiteboardDelegate.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLAbstractWhiteboard;
class VRLTransportSession;
class VRLWhiteboardCommand;

class VRLDataEngine : public VRLDataTransportDelegate,
                      public VRLWhiteboardDelegate,
                      public std::enable_shared_from_this<VRLDataEngine> {
public:
    // Least time between the end of one send to a member and the next.
    static constexpr int64_t kUnicastSpacingMs = 100;
    // Bytes of a frame shown in debug lines.
    static constexpr size_t kLogHeadBytes = 600;

    static std::shared_ptr<VRLDataEngine> init();
    ~VRLDataEngine() override;

    // A complete data frame from the session, on the session's thread.
    void didReceiveData(std::shared_ptr<VRLDataTransport> session, shared_const_buffer data,
                        shared_const_buffer context, short seq, long long from) override;

    virtual void Start();
    virtual void Stop();

    // To every member; nothing unless started.
    virtual void sendData(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext> context);
    // To the member `to`, at least kUnicastSpacingMs after the previous
    // send to a member; nothing unless started.
    virtual void sendData(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext> context, long long to);

    // Stores the whiteboard under `id` (replacing any other) and gives it a
    // weak reference to this engine to send through.
    virtual void registerWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id);
    // Removes the entry of `id` only when it holds this very whiteboard.
    virtual void unRegisterWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id);

    // Serialise the command into a type-1 frame; the whiteboard is not used.
    void sendCommand(std::shared_ptr<VRLAbstractWhiteboard> whiteboard,
                     std::shared_ptr<VRLWhiteboardCommand> command) override;
    void sendCommand(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, std::shared_ptr<VRLWhiteboardCommand> command,
                     long long to) override;

    // Stores a weak reference to `handler` for frames of `type`; returns the
    // one stored before (empty when none).
    std::weak_ptr<OXDataRawRecvHandler> registerHandler(std::shared_ptr<OXDataRawRecvHandler> handler, int type);

    // The call manager sets the call's media session before Start (joined
    // through a VRLTransportSessionDataPort) and the delegate after.
    void setTransportSession(std::shared_ptr<VRLTransportSession> session);
    // Any other transport of data frames (tests use a stand-in).
    void setTransportSession(std::shared_ptr<VRLDataTransport> session);
    std::shared_ptr<VRLDataTransport> transportSession() const;
    void setDelegate(std::shared_ptr<VRLDataEngineDelegate> delegate);
    std::shared_ptr<VRLDataEngineDelegate> delegate() const;
    bool isStarted() const { return started_.load(); }

private:
    VRLDataEngine() = default;

    void receiveWhiteboardCommand(const shared_const_buffer& data, short seq, long long from);
    void receiveVideoTransform(const shared_const_buffer& data, short seq, long long from);
    // Waits until the unicast spacing since the last unicast send has passed.
    void waitUnicastSpacing() VRL_REQUIRES(unicastSendMutex_);

    std::atomic<bool> started_{false};

    // Guards the engine's links and tables.
    mutable vrl::RecursiveMutex mutex_;
    std::shared_ptr<VRLDataEngineDelegate> delegate_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLDataTransport> session_ VRL_GUARDED_BY(mutex_);
    std::map<int, std::shared_ptr<VRLAbstractWhiteboard>> whiteboards_ VRL_GUARDED_BY(mutex_);
    std::map<int, std::weak_ptr<OXDataRawRecvHandler>> rawHandlers_ VRL_GUARDED_BY(mutex_);

    // Send order: broadcast frames reach the session in the order of their
    // sequence numbers, and so do unicast frames, whose mutex also spans the
    // spacing wait. Neither is held by receipts.
    vrl::Mutex broadcastSendMutex_;
    uint16_t broadcastSeq_ VRL_GUARDED_BY(broadcastSendMutex_) = 0;
    vrl::Mutex unicastSendMutex_;
    uint16_t unicastSeq_ VRL_GUARDED_BY(unicastSendMutex_) = 0;
    bool unicastSent_ VRL_GUARDED_BY(unicastSendMutex_) = false;
    // Kit steady ms at the end of the last unicast send.
    int64_t lastUnicastMs_ VRL_GUARDED_BY(unicastSendMutex_) = 0;
};
