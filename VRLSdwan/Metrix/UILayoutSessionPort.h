#pragma once
// What the UI layout report needs of its media session: the session's flags
// and records, its UI application, its video receive queues and a way to send
// a stream request. The media session implements it; tests use a fake.

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "VRLSdwan/UIProxy/OXVideoDecoderCapacity.h"
#include "VRLSdwan/UIProxy/VRLUIApplication.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLMetrix;

class UILayoutSessionPort {
public:
    virtual ~UILayoutSessionPort() = default;

    virtual long long ownUid() const = 0;
    virtual long long sessionId() const = 0;
    virtual bool cameraOn() const = 0;
    virtual bool appForeground() const = 0;
    virtual bool callInterrupted() const = 0;
    virtual bool micMuted() const = 0;
    virtual bool gpuOverloaded() const = 0;
    virtual std::shared_ptr<OXVideoDecoderCapacity> decoderCapacity() const = 0;
    // Null when the session has no active-participant map.
    virtual std::shared_ptr<const std::unordered_map<long long, int>> activeParticipants() const = 0;
    virtual std::shared_ptr<VRLUIApplication> uiApplication() const = 0;
    virtual std::shared_ptr<VRLMetrix> metrix() const = 0;

    // The video delegate; both do nothing when the session has none.
    virtual void notifyNotSeenInUI(const long long* uids, size_t count) = 0;
    virtual void notifySelfDisplayed(bool displayed) = 0;

    // Video receive queues, each call made under the session's receive-queue
    // lock. Modes: 0 no video, 1 thumbnail, 10 main.
    virtual std::vector<long long> receiveQueueUids() const = 0;
    virtual std::optional<int> receiveQueueMode(long long uid) = 0;
    virtual void setReceiveQueueMode(long long uid, int mode) = 0;

    // Raised when a member's video arrived in another stream than requested.
    virtual bool streamMismatch() const = 0;
    virtual void clearStreamMismatch() = 0;
    // Sends a stream request (message type 40) with this payload.
    virtual void sendStreamRequest(const shared_const_buffer& payload) = 0;
};
