/*
 * Carries call signals between the call managers of one test process, with a scripted service as
 * uid -1. What a manager sends passes the optional drop rule in route(), is stamped with the
 * sender's uid in inject() and joins a single queue. The hub thread in run() takes packets in
 * order and hands each to the service or to the receiving manager; the service's answers go back
 * through the same queue. mutex_ guards that shared state and is released before a handler runs or
 * inject() is called. The hub must outlive attached fixtures for as long as they can send.
 */
#include "tests/VRLKit/Call/CallSignalHub.h"

#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace calltest {

// A null info or option leaves that field as init() made it, so a bare accept needs only type,
// uids and session id. The sender is set on the finished packet.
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

VRLSignalPacket customPacket(long long from, long long to, nlohmann::json info) {
    auto signal = VRLCustomSignal::init();
    signal->to = to;
    if (!info.is_null()) signal->info = std::make_shared<nlohmann::json>(std::move(info));
    VRLSignalPacket packet = *signal->packetOfCustomSignal();
    packet.from = from;
    return packet;
}

LocalRelays::LocalRelays(const std::string& relay)
    : before(VRLSdwan::allowLocalRelays()), fallback(VRLSdwan::fallbackUdpRelays()) {
    VRLSdwan::setAllowLocalRelays(true);
    VRLSdwan::setFallbackUdpRelays({relay});
    VRLCallStatus::setReachabilityTestForTesting([] { return true; });
}

// Relay settings go back to the values read by the constructor's initialisers, but the
// reachability test is cleared, not returned to an earlier override.
LocalRelays::~LocalRelays() {
    VRLSdwan::setAllowLocalRelays(before);
    VRLSdwan::setFallbackUdpRelays(fallback);
    VRLCallStatus::setReachabilityTestForTesting(nullptr);
}

HubKit::HubKit(CallSignalHub& hub, long long uid) : f(true, uid) {
    f.manager->registerSignalHandler();
    hub.attach(uid, f);
    f.manager->addDelegate(delegate);
}

std::vector<std::string> HubKit::membership() {
    std::vector<std::string> out;
    for (const auto& e : delegate->seen()) {
        // Searching from position 0 makes rfind a prefix test: "join 880001 42" passes, "end
        // 880001 0" does not.
        if (e.rfind("join", 0) == 0 || e.rfind("leave", 0) == 0) out.push_back(e);
    }
    return out;
}

// thread_ is the last member declared, so the mutex, queue and maps exist before run() can use
// them.
CallSignalHub::CallSignalHub() : thread_("CallSignalHub", [this] { run(); }) {}

CallSignalHub::~CallSignalHub() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Set under the mutex so that run() cannot miss it between testing its condition and going
        // to sleep. Packets still queued are dropped; one being delivered finishes before the join
        // returns.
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
    // Set after the manager is in the map, so an answer to the first packet already finds its
    // receiver.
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
    // Both parts are needed: during a delivery the queue can be empty while the handler is about
    // to send more.
    return queue_.empty() && !busy_;
}

std::vector<std::string> CallSignalHub::serviceLog() {
    std::lock_guard<std::mutex> lk(mutex_);
    return serviceLog_;
}

void CallSignalHub::route(long long from, const VRLSignalPacket& sent) {
    // With no rule set everything passes. A dropped packet is never queued, so one meant for the
    // service does not appear in serviceLog() either.
    if (deliverIf && !deliverIf(from, sent.to, sent.type)) return;
    inject(from, sent.to, sent);
}

// The service's part: a session request gets a fresh session id; the
// signals of a multiparty call keep its membership.
void CallSignalHub::serve(const VRLSignalPacket& packet) {
    long long sid = 0;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        serviceLog_.push_back(std::to_string(packet.type) + " from " + std::to_string(packet.from));
        if (packet.type == VRLCallSignalSidRequest) sid = nextSid_++;
    }
    if (sid != 0) inject(-1, packet.from, callPacket(VRLCallSignalSidCreated, -1, packet.from, sid));
    serveMultiparty(packet);
}

void CallSignalHub::sendMemberState(long long sid) {
    Session& session = sessions_[sid];
    nlohmann::json states = nlohmann::json::object();
    for (const auto& m : session.members) {
        // Members who left stay listed with state 0 and their old index, and still receive the
        // update.
        states[std::to_string(m.first)] = {{"state", m.second.second ? 4 : 0}, {"i", m.second.first}};
    }
    const nlohmann::json info = {{"lastChangeTime", ++session.changeTime}, {"states", states}};
    for (const auto& m : session.members) {
        // Goes to outbox_ because inject() would lock mutex_, which the caller already holds.
        outbox_.push_back({m.first, callPacket(VRLCallSignalMemberState, -1, m.first, sid, info)});
    }
}

void CallSignalHub::serveMultiparty(const VRLSignalPacket& p) {
    std::vector<Item> out;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        const long long sid = p.sessionId;
        if (p.type == VRLCallSignalInvite && p.info.is_object() && p.info.contains("members")) {
            Session& session = sessions_[sid];
            session.caller = p.from;
            // The caller takes index 0 in a new session and the first to accept takes 1; invited
            // members are not listed until they accept.
            session.members[p.from] = {session.nextIndex++, true};
            // The service names the real sender as the inviter, whatever
            // the inviting client wrote.
            nlohmann::json info = p.info;
            info["opsrc"] = p.from;
            for (const long long m : p.info.at("members").get<std::vector<long long>>()) {
                out.push_back({m, callPacket(VRLCallSignalInvite, -1, m, sid, info, p.option)});
            }
        } else if (sessions_.count(sid) != 0) {
            Session& session = sessions_[sid];
            if (p.type == VRLCallSignalAccept) {
                session.members[p.from] = {session.nextIndex++, true};
                // Only the first accept is passed on to the caller; later ones show up just in the
                // member state.
                if (!session.accepted) {
                    session.accepted = true;
                    out.push_back({session.caller, callPacket(VRLCallSignalAccept, -1, session.caller, sid)});
                }
                sendMemberState(sid);
            } else if (p.type == VRLCallSignalEnd) {
                session.members[p.from].second = false;
                sendMemberState(sid);
            } else if (p.type == VRLCallSignalMemberOperation && p.info.value("op", "") == "kick") {
                for (const long long m : p.info.at("members").get<std::vector<long long>>()) {
                    auto it = session.members.find(m);
                    // Uids that never joined or have already left get no end signal.
                    if (it == session.members.end() || !it->second.second) continue;
                    it->second.second = false;
                    out.push_back({m, callPacket(VRLCallSignalEnd, -1, m, sid,
                                                 {{"idx", it->second.first},
                                                  {"reason", {{"code", kKickCode}, {"uid", p.from}}}})});
                }
                sendMemberState(sid);
            }
        }
        // Member states are appended last, so an accept or a kick's end reaches its receiver
        // before the new membership does.
        for (auto& item : outbox_) out.push_back(std::move(item));
        outbox_.clear();
    }
    for (auto& item : out) inject(-1, item.to, std::move(item.packet));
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
            // Set in the same locked section as the pop, so quiet() cannot see an empty queue with
            // this packet undelivered.
            busy_ = true;
        }
        if (item.to == -1) {
            serve(item.packet);
        } else {
            std::shared_ptr<VRLCallManager> target;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                const auto it = managers_.find(item.to);
                // The shared pointer keeps the manager alive during the delivery; a packet for an
                // unknown uid or a destroyed manager is discarded.
                if (it != managers_.end()) target = it->second.lock();
            }
            // The signal manager catches what a handler throws.
            if (target) {
                try {
                    target->onReceivedSignalPacket(item.packet);
                } catch (const std::exception& e) {
                    VRL_LOGW("hub: handler of %lld threw: %s", item.to, e.what());
                }
            }
        }
        std::lock_guard<std::mutex> lk(mutex_);
        busy_ = false;
    }
}

}  // namespace calltest
