#include "tests/VRLKit/Call/CallSignalHub.h"

#include "VRLKit/Call/VRLCallSignal.h"

namespace calltest {

VRLSignalPacket callPacket(int type, long long from, long long to, long long sid, nlohmann::json info,
                           nlohmann::json option) {
    auto signal = VRLCallSignal::init();
    signal->type = type;
    signal->to = to;
    signal->sessionId = sid;
    if (!info.is_null()) signal->info = std::make_shared<nlohmann::json>(std::move(info));
    if (!option.is_null()) signal->option = std::make_shared<nlohmann::json>(std::move(option));
    VRLSignalPacket packet = *signal->packetOfCallSignal();
    packet.from = from;
    return packet;
}

CallSignalHub::CallSignalHub() : thread_("CallSignalHub", [this] { run(); }) {}

CallSignalHub::~CallSignalHub() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CallSignalHub::attach(long long uid, CallFixture& f) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        managers_[uid] = f.manager;
    }
    f.signals->onSend = [this, uid](const VRLSignalPacket& p) { route(uid, p); };
}

void CallSignalHub::inject(long long from, long long to, VRLSignalPacket packet) {
    packet.from = from;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        queue_.push_back({to, std::move(packet)});
    }
    wake_.notify_all();
}

bool CallSignalHub::quiet() {
    std::lock_guard<std::mutex> lk(mutex_);
    return queue_.empty() && !busy_;
}

std::vector<std::string> CallSignalHub::serviceLog() {
    std::lock_guard<std::mutex> lk(mutex_);
    return serviceLog_;
}

void CallSignalHub::route(long long from, const VRLSignalPacket& sent) {
    if (deliverIf && !deliverIf(from, sent.to, sent.type)) return;
    inject(from, sent.to, sent);
}

// The service's part: a session request gets a fresh session id.
void CallSignalHub::serve(const VRLSignalPacket& packet) {
    long long sid = 0;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        serviceLog_.push_back(std::to_string(packet.type) + " from " + std::to_string(packet.from));
        if (packet.type == VRLCallSignalSidRequest) sid = nextSid_++;
    }
    if (sid != 0) inject(-1, packet.from, callPacket(VRLCallSignalSidCreated, -1, packet.from, sid));
}

void CallSignalHub::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            wake_.wait(lk, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        if (item.to == -1) {
            serve(item.packet);
        } else {
            std::shared_ptr<VRLCallManager> target;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                const auto it = managers_.find(item.to);
                if (it != managers_.end()) target = it->second.lock();
            }
            // The signal manager catches what a handler throws.
            if (target) {
                try {
                    target->onReceivedSignalPacket(item.packet);
                } catch (const std::exception&) {
                }
            }
        }
        std::lock_guard<std::mutex> lk(mutex_);
        busy_ = false;
    }
}

}  // namespace calltest
