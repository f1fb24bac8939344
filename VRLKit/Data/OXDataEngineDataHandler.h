#pragma once
// Plugs one command type T into the data engine: received frames of its type
// are deserialised and handed to the receiver; commands are serialised and
// sent to one member or all. Owned by a shared pointer of this type.

#include <atomic>
#include <functional>
#include <memory>

#include "VRLKit/Data/OXDataRawRecvHandler.h"
#include "VRLKit/Data/OXSede.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

template <class T>
class OXDataEngineDataHandler final : public OXDataSendRecvHandler<T>,
                                public std::enable_shared_from_this<OXDataEngineDataHandler<T>> {
public:
    OXDataEngineDataHandler(std::weak_ptr<OXDataHandlerRecvDelegate<T>> receiver, std::shared_ptr<OXSede<T>> sede,
                            int type, std::weak_ptr<VRLDataEngine> engine)
        : receiver_(std::move(receiver)), sede_(std::move(sede)), type_(type), engine_(std::move(engine)) {}

    // Registers with the engine for this handler's type; the handler it
    // replaces (when one of this kind and alive) is no longer registered.
    // False without an engine.
    bool registerSelf() {
        const auto engine = engine_.lock();
        if (!engine) return false;
        const auto before = engine->registerHandler(this->shared_from_this(), type_).lock();
        registered_.store(true);
        if (auto* replaced = dynamic_cast<OXDataEngineDataHandler<T>*>(before.get())) {
            if (replaced != this) replaced->registered_.store(false);
        }
        return true;
    }

    void onReceiveRawData(shared_const_buffer data, long long from) override {
        // Before anything is parsed or logged of the payload.
        if (const auto check = senderCheckNow()) {
            if (!check(from)) return;
        }
        if (!sede_) {
            VRL_LOGW("SEDE not set. Cannot handle type %d cmd from %lld", type_, from);
            return;
        }
        std::unique_ptr<T> command;
        if (!sede_->deserialize(data, command) || !command) {
            VRL_LOG_SAMPLED(VRL_LOGW, "SEDE failed. Cannot handle type %d cmd from %lld", type_, from);
            return;
        }
        if (const auto receiver = receiverNow()) receiver->onReceiveData(*command, from);
    }

    bool sendData(const T& command, long long to) override {
        const auto engine = engine_.lock();
        if (!engine) {
            VRL_LOGW("data engine lost. Cannot send type %d cmd to %lld", type_, to);
            return false;
        }
        if (!sede_) {
            VRL_LOGW("SEDE not set. Cannot send type %d cmd to %lld", type_, to);
            return false;
        }
        const shared_const_buffer data = sede_->serialize(command);
        if (data.empty()) {
            VRL_LOGW("SEDE return empty. Cannot send type %d cmd to %lld", type_, to);
            return false;
        }
        auto context = std::make_shared<VRLDataFrameContext>(type_);
        if (to != 0) {
            engine->sendData(data, context, to);
        } else {
            engine->sendData(data, context);
        }
        return true;
    }

    // The owner of the commands may be made after the handler (the video
    // engine installs itself when the call manager hands it the handler).
    void setRecvDelegate(std::weak_ptr<OXDataHandlerRecvDelegate<T>> receiver) override {
        vrl::LockGuard lock(receiverMutex_);
        receiver_ = std::move(receiver);
    }

    // Decides, per received frame, whether its sender may give commands of
    // this type (the owner logs what it refuses); empty takes every sender.
    void setSenderCheck(std::function<bool(long long)> check) {
        vrl::LockGuard lock(receiverMutex_);
        senderCheck_ = std::move(check);
    }

    bool isRegisteredForTesting() const { return registered_.load(); }
    int type() const { return type_; }

private:
    std::shared_ptr<OXDataHandlerRecvDelegate<T>> receiverNow() {
        vrl::LockGuard lock(receiverMutex_);
        return receiver_.lock();
    }
    std::function<bool(long long)> senderCheckNow() {
        vrl::LockGuard lock(receiverMutex_);
        return senderCheck_;
    }

    vrl::Mutex receiverMutex_;  // the transport's thread reads the receiver, the owner replaces it
    std::weak_ptr<OXDataHandlerRecvDelegate<T>> receiver_ VRL_GUARDED_BY(receiverMutex_);
    std::function<bool(long long)> senderCheck_ VRL_GUARDED_BY(receiverMutex_);
    std::shared_ptr<OXSede<T>> sede_;
    int type_;
    std::weak_ptr<VRLDataEngine> engine_;
    std::atomic<bool> registered_{false};
};
