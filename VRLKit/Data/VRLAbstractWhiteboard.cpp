/*
 * Ties a whiteboard to a call manager and turns its commands into whiteboard frames on that
 * manager's data engine. The manager is remembered weakly at registration; each send locks that
 * pointer again and asks the manager for its engine, so nothing here keeps a finished call alive.
 * The mutex covers the stored pointers and the flag, and is released before the manager, the
 * command or the engine is called. The two compression helpers are static and use none of this
 * state.
 */
#include "VRLKit/Data/VRLAbstractWhiteboard.h"

#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLKit/Data/VRLDataFrameContext.h"
#include "VRLSdwan/Utils/OXGZip.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// zlib's default compression level.
constexpr float kDefaultLevel = -1.0f;

}  // namespace

void VRLAbstractWhiteboard::registerWith(std::shared_ptr<VRLWhiteboardHost> callManager) {
    if (!callManager) return;
    // Called without holding mutex_, so the manager's own locks are not taken under ours.
    // shared_from_this() throws unless a shared pointer already owns the whiteboard, so this
    // cannot run from a constructor.
    callManager->registerWhiteboard(shared_from_this(), whiteboardId);
    {
        vrl::RecursiveLockGuard lk(mutex_);
        callManager_ = callManager;
        registered_ = true;
    }
}

void VRLAbstractWhiteboard::unRegisterWhiteboard() {
    std::shared_ptr<VRLWhiteboardHost> callManager;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        callManager = callManager_.lock();
    }
    if (!callManager) return;
    callManager->unRegisterWhiteboard(shared_from_this(), whiteboardId);
    {
        vrl::RecursiveLockGuard lk(mutex_);
        callManager_.reset();
        registered_ = false;
    }
}

void VRLAbstractWhiteboard::setDelegate(std::weak_ptr<VRLWhiteboardDelegate> delegate) {
    vrl::RecursiveLockGuard lk(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<VRLWhiteboardDelegate> VRLAbstractWhiteboard::delegate() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return delegate_.lock();
}

bool VRLAbstractWhiteboard::registered() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return registered_;
}

void VRLAbstractWhiteboard::sendCommand(std::shared_ptr<VRLWhiteboardCommand> command) { send(command, nullptr); }

void VRLAbstractWhiteboard::sendCommand(std::shared_ptr<VRLWhiteboardCommand> command, long long to) {
    // The pointer only has to live for this call, since send() uses it before returning. Null
    // means every member, so an id of 0 given here still goes out as a unicast to 0.
    send(command, &to);
}

void VRLAbstractWhiteboard::send(const std::shared_ptr<VRLWhiteboardCommand>& command, const long long* to) {
    std::shared_ptr<VRLWhiteboardHost> callManager;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        callManager = callManager_.lock();
    }
    if (!callManager || !command) {
        VRL_LOGE("no register or null command");
        return;
    }
    // Must precede toData(): the receiving engine picks the whiteboard by the wbid it parses from
    // the bytes. The caller's own command object is changed.
    command->wbid = whiteboardId;
    const shared_const_buffer data = command->toData();
    auto context = std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeWhiteboard);
    const auto engine = callManager->getDataEngine();
    if (data.empty() || !engine) return;
    if (to == nullptr) {
        engine->sendData(data, context);
        return;
    }
    VRL_LOGD("data engine send data size %ld, command %d, to %lld", static_cast<long>(data.size()), command->c, *to);
    engine->sendData(data, context, *to);
}

size_t VRLAbstractWhiteboard::gzippedData(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    // The room is the vector's size, not its capacity, so a vector that was only reserved gives 0.
    // With 1000 bytes of room and 120 written, `out` ends at 120 bytes.
    if (in.empty() || out.empty()) {
        out.clear();
        return 0;
    }
    const uint64_t written = OXGZip::gzippedDataWithCompressionLevel(
        kDefaultLevel, boost::asio::const_buffer(in.data(), in.size()), boost::asio::mutable_buffer(out.data(), out.size()));
    out.resize(static_cast<size_t>(written));
    return out.size();
}

size_t VRLAbstractWhiteboard::gunzippedData(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    out.clear();
    if (in.empty()) return 0;
    const OXGZip::Inflated inflated = OXGZip::gunzippedData(boost::asio::const_buffer(in.data(), in.size()));
    if (inflated.first) out.assign(inflated.first.get(), inflated.first.get() + inflated.second);
    return out.size();
}
