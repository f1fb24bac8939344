#pragma once
// Call managers of one test process talking through a scripted service:
// what a manager sends is stamped with its uid and delivered on the hub's
// own receiving thread, as the signal channel would. Packets to the service
// (-1) get its answers: a session id for a session request, and for a group
// call its invitations, accepts, membership and kicks, each naming the real
// sender as the inviter or kicker whatever "opsrc" the client wrote. A rule
// may drop packets to play a lost or silent peer.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/VRLKit/Call/CallManagerTestKit.h"

namespace calltest {

class CallSignalHub {
public:
    static constexpr long long kFirstSid = 880001;
    // The reason code of the end a kicked member gets.
    static constexpr int kKickCode = 1102;

    CallSignalHub();
    ~CallSignalHub();
    CallSignalHub(const CallSignalHub&) = delete;
    CallSignalHub& operator=(const CallSignalHub&) = delete;

    // Routes the fixture's signals through the hub as `uid`.
    void attach(long long uid, CallFixture& f);
    // Delivers `packet` to `to` as if sent by `from` (a forged or service signal).
    void inject(long long from, long long to, VRLSignalPacket packet);
    // True when nothing waits to be delivered.
    bool quiet();
    // Packets the service received, as "<type> from <uid>".
    std::vector<std::string> serviceLog();

    // Whether a packet from `from` to `to` of `type` is delivered.
    std::function<bool(long long from, long long to, int type)> deliverIf;

private:
    // A multiparty session the service keeps: each member's index and
    // whether it is in the session.
    struct Session {
        long long caller = 0;
        std::map<long long, std::pair<int, bool>> members;
        int nextIndex = 0;
        long long changeTime = 0;
        bool accepted = false;
    };
    struct Item {
        long long to;
        VRLSignalPacket packet;
    };
    void route(long long from, const VRLSignalPacket& sent);
    void serve(const VRLSignalPacket& packet);
    void serveMultiparty(const VRLSignalPacket& packet);
    void sendMemberState(long long sid);  // with mutex_ held
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stop_ = false;
    long long nextSid_ = kFirstSid;
    std::map<long long, std::weak_ptr<VRLCallManager>> managers_;
    std::vector<std::string> serviceLog_;
    std::map<long long, Session> sessions_;
    std::vector<Item> outbox_;
    VRLThread thread_;
};

// Every delegate callback as one text, in arrival order.
class RecordingDelegate : public CountingDelegate {
public:
    void onInvite(long long s, long long u) override { add("invite " + n(s) + " " + n(u)); }
    void onCancel(long long s, long long p) override { add("cancel " + n(s) + " " + n(p)); }
    void onCallingTimeout(long long s, long long p) override { add("callingTimeout " + n(s) + " " + n(p)); }
    void onReceiveAccepted(long long s, long long p) override { add("receiveAccepted " + n(s) + " " + n(p)); }
    void onReceiveRejected(long long s, long long p, int c) override {
        add("receiveRejected " + n(s) + " " + n(p) + " " + n(c));
    }
    void onReceiveBusy(long long s, long long p) override { add("receiveBusy " + n(s) + " " + n(p)); }
    void onReceiveInvite(long long s, long long c, VRLCallMediaType m, std::string t) override {
        add("receiveInvite " + n(s) + " " + n(c) + " " + n(m) + " " + t);
    }
    void onReceiveCancel(long long s, long long p) override { add("receiveCancel " + n(s) + " " + n(p)); }
    void onAccept(long long s, long long p) override { add("accept " + n(s) + " " + n(p)); }
    void onReject(long long s, long long p) override { add("reject " + n(s) + " " + n(p)); }
    void onCalledTimeout(long long s, long long p) override { add("calledTimeout " + n(s) + " " + n(p)); }
    void onCallEstablished(long long s) override {
        CountingDelegate::onCallEstablished(s);
        add("established " + n(s));
    }
    void onCallEnd(long long s, int c) override { add("end " + n(s) + " " + n(c)); }
    void onCallEnd(std::shared_ptr<VRLCallResultInfo> r) override {
        add("result " + n(r->sessionId) + " " + n(r->code) + " " + n(r->uid));
    }
    void onCallStatus(std::shared_ptr<VRLCallStatus>) override { ++statuses; }
    void onCustomSignalLost(std::string id) override { add("lost " + id); }
    void onCustomSignalTTLTimeOut(std::string id) override { add("ttl " + id); }
    void onReceiveCustomSignal(VRLCustomSignal s) override { add("custom " + s.uuid + " " + n(s.from)); }
    void onMemberJoin(const long long* uids, int count, long long s) override { add(members("join", uids, count, s)); }
    void onMemberLeave(const long long* uids, int count, long long s) override {
        add(members("leave", uids, count, s));
    }
    void beginRecordForSessionID(long long s) override { add("record " + n(s)); }
    void suggestPlaySound(VRLSuggestedPlaySound s) override { add("sound " + n(s)); }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_;
    }
    bool has(const std::string& e) {
        for (const auto& x : seen()) {
            if (x == e) return true;
        }
        return false;
    }
    std::atomic<int> statuses{0};

private:
    static std::string n(long long v) { return std::to_string(v); }
    static std::string members(const char* what, const long long* uids, int count, long long s) {
        std::string e = std::string(what) + " " + n(s);
        for (int i = 0; i < count; ++i) e += " " + n(uids[i]);
        return e;
    }
    void add(std::string e) {
        std::lock_guard<std::mutex> lk(mutex_);
        seen_.push_back(std::move(e));
    }
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Local relays for calls within this machine and a fallback relay that an
// invitation carries; restored afterwards. The reachability test answers yes.
struct LocalRelays {
    explicit LocalRelays(const std::string& relay = "127.0.0.1:40009");
    ~LocalRelays();
    bool before;
    std::vector<std::string> fallback;
};

// One kit of a test: its fixture and delegate, attached to the hub.
struct HubKit {
    HubKit(CallSignalHub& hub, long long uid);
    std::string state() { return f.manager->currentCallState(); }
    // Read under the machine's firing lock: a firing makes Idle current
    // before its entry has cleared the call info and cancelled the timers.
    bool settled() {
        bool idle = false;
        f.machine()->runLocked([&] { idle = state() == "Idle"; });
        return idle && !f.manager->isCleanupPendingForTesting();
    }
    // Membership callbacks only, in order.
    std::vector<std::string> membership();
    CallFixture f;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// A call signal as the wire carries it, from `from`.
VRLSignalPacket callPacket(int type, long long from, long long to, long long sid,
                           nlohmann::json info = nlohmann::json(), nlohmann::json option = nlohmann::json());
// An application custom signal (category 100) from `from`, valid for 30 s,
// stamped now with a fresh id.
VRLSignalPacket customPacket(long long from, long long to, nlohmann::json info = nlohmann::json());

}  // namespace calltest
