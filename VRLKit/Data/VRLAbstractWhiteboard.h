#pragma once
// Base of the application's shared whiteboard. It registers under its id
// with the data engine of a kit's call manager, sends commands to every
// member or to one, and receives the commands of the others through
// onReceiveCommand, always on the dispatch pool's main strand, one at a time.
// A whiteboard must be owned by a shared pointer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "VRLKit/Data/VRLWhiteboardCommand.h"
#include "VRLKit/Data/VRLWhiteboardDelegate.h"
#include "VRLKit/Data/VRLWhiteboardHost.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLAbstractWhiteboard : public std::enable_shared_from_this<VRLAbstractWhiteboard> {
public:
    VRLAbstractWhiteboard() = default;
    virtual ~VRLAbstractWhiteboard() = default;
    VRLAbstractWhiteboard(const VRLAbstractWhiteboard&) = delete;
    VRLAbstractWhiteboard& operator=(const VRLAbstractWhiteboard&) = delete;

    // A command from another member, on the main strand.
    virtual void onReceiveCommand(std::shared_ptr<VRLWhiteboardCommand> command) = 0;
    // Sets the command's whiteboard id to ours and sends it to every member /
    // to `to`. Without registration or with a null command: an error log.
    virtual void sendCommand(std::shared_ptr<VRLWhiteboardCommand> command);
    virtual void sendCommand(std::shared_ptr<VRLWhiteboardCommand> command, long long to);

    // Registers through the kit object's call manager (`getCallManager()`);
    // nothing when the kit is null or has no call manager. The kit type is a
    // parameter so this library never names the kit object's library.
    template <class Kit>
    void registerWhiteboard(Kit* kit) {
        // The kit hands out the call manager's application interface; the
        // manager behind it is also the whiteboard's host.
        if (kit != nullptr) registerWith(std::dynamic_pointer_cast<VRLWhiteboardHost>(kit->getCallManager()));
    }
    template <class Kit>
    void registerWhiteboard(const std::shared_ptr<Kit>& kit) {
        registerWhiteboard(kit.get());
    }
    // The same with the call manager itself; nothing when it is null.
    void registerWith(std::shared_ptr<VRLWhiteboardHost> callManager);
    // Unregisters from the call manager kept at registration, when it still exists.
    void unRegisterWhiteboard();

    // Called by the data engine when it registers this whiteboard.
    void setDelegate(std::weak_ptr<VRLWhiteboardDelegate> delegate);
    std::shared_ptr<VRLWhiteboardDelegate> delegate() const;
    bool registered() const;

    // Raw deflate of `in` at zlib's default level into the room `out`
    // already has; `out` is cut to the bytes written, which are returned.
    // 0 and an empty `out` when `in` is empty, `out` has no room or the
    // compressed form does not fit it (a cut stream is never returned).
    static size_t gzippedData(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);
    // Raw inflate of `in` into `out`, replacing its content; `out` is empty
    // when `in` is not one complete stream. Returns out.size().
    static size_t gunzippedData(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

    // Set by the derived class; the base does not choose one.
    int32_t whiteboardId = 0;

private:
    void send(const std::shared_ptr<VRLWhiteboardCommand>& command, const long long* to);

    mutable vrl::RecursiveMutex mutex_;
    std::weak_ptr<VRLWhiteboardDelegate> delegate_ VRL_GUARDED_BY(mutex_);
    std::weak_ptr<VRLWhiteboardHost> callManager_ VRL_GUARDED_BY(mutex_);
    bool registered_ VRL_GUARDED_BY(mutex_) = false;
};
