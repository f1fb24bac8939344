// Call managers of one process calling each other through the signal hub:
// a call placed, answered and hung up; busy; signals forged by a third
// user; kit commands; the duplicate filter under a flood; remote text in
// the log.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLKit/Call/CallSignalHub.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::CallFixture;
using calltest::CallSignalHub;
using calltest::callPacket;
using calltest::RecordingDelegate;
using nlohmann::json;
using vrl::test::waitUntil;

// User ids of the three parties. The expected callback and log texts below spell them out as
// literals, so a change here must be made in those strings too.
constexpr long long kA = 5101;
constexpr long long kB = 5102;
constexpr long long kC = 5103;
// Session id of the first call placed on a fresh hub, 880001 in the expected texts. The second
// call on the same hub gets 880002, as the busy cases rely on.
const long long kSid1 = CallSignalHub::kFirstSid;

using Kit = calltest::HubKit;
using calltest::LocalRelays;

// Follows one call through both managers: each step acts on one side and waits until the hub has
// carried the effect to the other.
TEST(VRLCallFlow, PlacedAnsweredAndHungUp) {
    LocalRelays relays;
    CallSignalHub hub;
    Kit a(hub, kA), b(hub, kB);
    // Starts at a value the success code 0 cannot be mistaken for. It is atomic because the
    // callback may run on another thread than the test's.
    std::atomic<int> completion{-1};
    a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, [&](int r) { completion = r; });
    ASSERT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
    // Read without a wait: the caller's completion has to have run by the time the callee is in
    // Called.
    EXPECT_EQ(completion.load(), 0);
    EXPECT_EQ(b.f.manager->getCurrentCallInfo()->sessionId, kSid1);
    EXPECT_EQ(b.f.manager->getCurrentCallInfo()->peer, kA);
    EXPECT_EQ(b.f.manager->getCurrentCallInfo()->relays,
              (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1:40009", ""}}));
    EXPECT_TRUE(waitUntil([&] { return b.delegate->has("receiveInvite 880001 5101 1 notificationTitle"); }));
    // Delegates hear of the call from the manager's queue.
    EXPECT_TRUE(waitUntil([&] { return a.delegate->has("invite 880001 5101"); }));
    EXPECT_EQ(a.state(), "Calling");

    b.f.manager->accept();
    ASSERT_TRUE(waitUntil([&] { return a.state() == "InCall" && b.state() == "InCall"; }));
    EXPECT_TRUE(waitUntil([&] { return a.delegate->has("established 880001") && b.delegate->has("established 880001"); }));
    // These two are checked without a wait of their own, so both sides must hear of the answer
    // before they hear "established".
    EXPECT_TRUE(a.delegate->has("receiveAccepted 880001 5102"));
    EXPECT_TRUE(b.delegate->has("accept 880001 5101"));
    EXPECT_TRUE(a.f.manager->hasTransportSessionForTesting());
    EXPECT_TRUE(b.f.manager->hasTransportSessionForTesting());

    a.f.manager->hangup();
    ASSERT_TRUE(waitUntil([&] { return a.settled() && b.settled(); }));
    // The caller ended it (1100); the callee learns the one-to-one code.
    EXPECT_TRUE(waitUntil([&] { return b.delegate->has("result 880001 1101 5101"); }));
    // Also unwaited: the end has to reach the delegate no later than the result awaited above.
    EXPECT_TRUE(b.delegate->has("end 880001 1101"));
    EXPECT_TRUE(waitUntil([&] { return a.delegate->has("result 880001 1100 5101"); }));
    // An ended call leaves nothing behind on either side: no timer, no transport session, and a
    // call info that still exists but has session id 0.
    for (Kit* k : {&a, &b}) {
        EXPECT_TRUE(k->f.manager->timerNamesForTesting().empty());
        EXPECT_FALSE(k->f.manager->hasTransportSessionForTesting());
        EXPECT_EQ(k->f.manager->getCurrentCallInfo()->sessionId, 0);
    }
    // The callee's own order: the sound, the invitation, then the answer.
    const auto seen = b.delegate->seen();
    // Stops the test here, since indexing a shorter list would be undefined behaviour.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "sound 6");
    EXPECT_EQ(seen[1], "receiveInvite 880001 5101 1 notificationTitle");
}

// The second call must fail for its caller alone: B answers busy for session 880002 and stays in
// session 880001 with A.
TEST(VRLCallFlow, BusyWhenInACall) {
    LocalRelays relays;
    CallSignalHub hub;
    Kit a(hub, kA), b(hub, kB), c(hub, kC);
    a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
    b.f.manager->accept();
    ASSERT_TRUE(waitUntil([&] { return a.state() == "InCall" && b.state() == "InCall"; }));

    c.f.manager->callOneOne(kB, VRLCallMediaTypeVideo, nullptr, nullptr);
    EXPECT_TRUE(waitUntil([&] { return c.delegate->has("receiveBusy 880002 5102"); }));
    EXPECT_TRUE(waitUntil([&] { return c.settled(); }));
    // Checked only once C has settled, so the busy exchange is over and could have disturbed the
    // running call by now.
    EXPECT_EQ(b.state(), "InCall");
    EXPECT_EQ(b.f.manager->getCurrentCallInfo()->sessionId, kSid1);
    EXPECT_EQ(a.state(), "InCall");
}

// The outcomes of a placed call as one member sees them: the completion of
// its placing operation, and exactly the outcome callbacks it gets (an end
// only for an ended call).
std::vector<std::string> outcomes(Kit& k) {
    // Matched against the whole first word of a callback, so "reject" does not also count
    // "receiveRejected". For example "result 880001 1100 5101" gives "result", while "sound 6" and
    // "receiveInvite ..." are left out. The order and any repeats are kept.
    static const char* const kinds[] = {"receiveRejected", "receiveBusy", "receiveCancel", "reject",  "cancel",
                                        "callingTimeout",  "calledTimeout", "end",          "result"};
    std::vector<std::string> out;
    for (const auto& e : k.delegate->seen()) {
        const std::string kind = e.substr(0, e.find(' '));
        for (const char* known : kinds) {
            if (kind == known) out.push_back(kind);
        }
    }
    return out;
}

// Runs a table of scenarios, each on its own hub with three managers. The completion tells only
// whether placing the call worked; how the call ended shows in the callbacks.
TEST(VRLCallFlow, EachOutcomeHasItsCompletionCodeAndItsOwnCallbacks) {
    // Marks a completion that has not run yet. It must differ from every code in the table, or the
    // waits for a change would never end in success.
    constexpr int kNotCalled = 1;
    struct Case {
        const char* what;
        // Plays the case; `code` takes the completion of the call watched,
        // and the case answers the member whose callbacks count.
        std::function<Kit&(CallSignalHub&, Kit& a, Kit& b, Kit& c, std::atomic<int>& code)> play;
        int code;
        std::vector<std::string> callbacks;
    };
    auto callAndAnswer = [](Kit& a, Kit& b) {
        a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, nullptr);
        EXPECT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
        b.f.manager->accept();
        EXPECT_TRUE(waitUntil([&] { return a.state() == "InCall" && b.state() == "InCall"; }));
    };
    // The callback holds a reference to the caller's atomic, not a copy, so it has to run before
    // that atomic goes out of scope at the end of the case.
    auto completion = [](std::atomic<int>& code) { return [&code](int r) { code = r; }; };
    const Case cases[] = {
        {"placing while a call is being placed",
         [&](CallSignalHub&, Kit& a, Kit& b, Kit&, std::atomic<int>& code) -> Kit& {
             // Placed without a completion, so that the code watched can come only from the
             // second, refused call.
             a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, nullptr);
             // The scenarios use EXPECT throughout: a fatal ASSERT returns void, which does not
             // compile in a lambda that returns a Kit.
             EXPECT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
             a.f.manager->callOneOne(kC, VRLCallMediaTypeAudio, nullptr, completion(code));
             EXPECT_TRUE(waitUntil([&] { return code.load() != kNotCalled; }));
             EXPECT_EQ(a.state(), "Calling");
             return a;
         },
         VRLCallManagerProtocol::kCompletionRefused,
         {}},
        {"placing in a call",
         [&](CallSignalHub&, Kit& a, Kit& b, Kit&, std::atomic<int>& code) -> Kit& {
             callAndAnswer(a, b);
             a.f.manager->callMultiparty({kC}, VRLCallMediaTypeAudio, nullptr, completion(code));
             EXPECT_TRUE(waitUntil([&] { return code.load() != kNotCalled; }));
             // Joining a different session is refused as well. The callback uses no local of this
             // scenario, so it may run after the scenario has returned.
             a.f.manager->joinMultiparty(kSid1 + 1, VRLCallMediaTypeAudio, nullptr, [&](int r) {
                 EXPECT_EQ(r, VRLCallManagerProtocol::kCompletionRefused);
             });
             EXPECT_EQ(a.state(), "InCall");
             return a;
         },
         VRLCallManagerProtocol::kCompletionRefused,
         {}},
        {"the peer rejects",
         [&](CallSignalHub&, Kit& a, Kit& b, Kit&, std::atomic<int>& code) -> Kit& {
             // Placing succeeds, so the code is 0 although the peer then refuses; the refusal
             // arrives as receiveRejected, with neither an end nor a result.
             a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, completion(code));
             EXPECT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
             b.f.manager->reject();
             EXPECT_TRUE(waitUntil([&] { return a.settled() && b.settled(); }));
             return a;
         },
         0,
         {"receiveRejected"}},
        {"the callee is busy",
         [&](CallSignalHub&, Kit& a, Kit& b, Kit& c, std::atomic<int>& code) -> Kit& {
             callAndAnswer(a, b);
             // The call between A and B took the first session id, so this one is 880002, the id
             // the busy below must name.
             c.f.manager->callOneOne(kB, VRLCallMediaTypeVideo, nullptr, completion(code));
             EXPECT_TRUE(waitUntil([&] { return c.delegate->has("receiveBusy 880002 5102"); }));
             EXPECT_TRUE(waitUntil([&] { return c.settled(); }));
             return c;
         },
         0,
         {"receiveBusy"}},
        {"the peer's cancel in a call",
         [&](CallSignalHub& hub, Kit& a, Kit& b, Kit&, std::atomic<int>& code) -> Kit& {
             a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, completion(code));
             EXPECT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
             b.f.manager->accept();
             EXPECT_TRUE(waitUntil([&] { return a.state() == "InCall" && b.state() == "InCall"; }));
             // B's manager does not send this one. The hub delivers it as coming from kB with the
             // live session id, and only a member's signal is acted on, as the forged-signal test
             // shows.
             hub.inject(kB, kA, callPacket(VRLCallSignalCancel, kB, kA, kSid1));
             EXPECT_TRUE(waitUntil([&] { return a.delegate->has("receiveCancel 880001 5102"); }));
             EXPECT_TRUE(waitUntil([&] { return a.settled() && hub.quiet(); }));
             return a;
         },
         0,
         {"receiveCancel"}},
        {"nobody answers in time",
         [&](CallSignalHub& hub, Kit& a, Kit&, Kit&, std::atomic<int>& code) -> Kit& {
             // Set before the call is placed, so that not even the invitation reaches B and A is
             // left waiting in Calling.
             hub.deliverIf = [](long long, long long to, int) { return to != kB; };
             a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, completion(code));
             EXPECT_TRUE(waitUntil([&] { return a.delegate->has("invite 880001 5101"); }));
             // Moves the kit's clock over the whole calling timeout instead of waiting it out. The
             // invite callback awaited above shows that the call is already placed.
             vrl::KitClock::advanceMsForTesting(static_cast<int64_t>(VRLCallManager::kCallingTimeoutMs));
             EXPECT_TRUE(waitUntil([&] { return a.settled(); }));
             return a;
         },
         0,
         {"callingTimeout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh hub for each case starts the session ids at 880001 again. The managers are
        // declared after the hub they use and so are destroyed before it.
        LocalRelays relays;
        CallSignalHub hub;
        Kit a(hub, kA), b(hub, kB), third(hub, kC);
        std::atomic<int> code{kNotCalled};
        Kit& watched = c.play(hub, a, b, third, code);
        EXPECT_TRUE(waitUntil([&] { return code.load() != kNotCalled; }));
        EXPECT_EQ(code.load(), c.code);
        EXPECT_TRUE(waitUntil([&] { return hub.quiet(); }));
        // Delegates hear from the manager's queue: once the callbacks
        // expected are in, whatever else was due has run as well.
        EXPECT_TRUE(waitUntil([&] { return outcomes(watched).size() >= c.callbacks.size(); }));
        // Matters most where no callback is expected: the wait above then passes at once, and a
        // stray callback still in the queue would go unseen without this drain.
        EXPECT_TRUE(vrl::test::drainStrand(*VRLCallManagerTestPeer::queue(*watched.f.manager)));
        EXPECT_EQ(outcomes(watched), c.callbacks);
    }
}

// A third user who knows the session id can neither answer, refuse nor end
// someone else's call; the real peer still can.
TEST(VRLCallFlow, ForgedSignalsFromAThirdUserDropped) {
    LocalRelays relays;
    CallSignalHub hub;
    Kit a(hub, kA), b(hub, kB);
    // B stays silent: A waits in Calling with its session id.
    hub.deliverIf = [](long long, long long to, int) { return to != kB; };
    vrltest::LogCapture log;
    a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return a.delegate->has("invite 880001 5101"); }));
    struct Case {
        int type;
        const char* name;
    };
    for (const Case c : {Case{VRLCallSignalAccept, "accept"}, Case{VRLCallSignalReject, "reject"},
                         Case{VRLCallSignalEnd, "end"}, Case{VRLCallSignalBusy, "busy"}, Case{VRLCallSignalRing, "ring"}}) {
        SCOPED_TRACE(c.name);
        hub.inject(kC, kA, callPacket(c.type, kC, kA, kSid1));
        // The log gathers lines over the whole loop, but each expected text names its own signal,
        // so a line from an earlier round cannot satisfy a later one.
        EXPECT_TRUE(waitUntil([&] {
            return log.contains(std::string(c.name) + " signal from 5103 dropped: not a member of session 880001");
        }));
        EXPECT_EQ(a.state(), "Calling");
    }
    // A server ring only from the service.
    hub.inject(kB, kA, callPacket(VRLCallSignalServerRing, kB, kA, kSid1));
    // Being a member of the session is not enough here: B is the real peer, and its server ring is
    // still dropped.
    EXPECT_TRUE(waitUntil([&] { return log.contains("server_ring signal from 5102 dropped"); }));
    // The same session id from the real peer does work, which shows the drops above depended on
    // the sender. The reason code 603 reaches the delegate unchanged.
    hub.inject(kB, kA, callPacket(VRLCallSignalReject, kB, kA, kSid1, json{{"reason", {{"code", 603}}}}));
    EXPECT_TRUE(waitUntil([&] { return a.delegate->has("receiveRejected 880001 5102 603"); }));
    EXPECT_TRUE(waitUntil([&] { return a.settled(); }));

    // In a call: a forged end leaves it standing.
    hub.deliverIf = nullptr;
    a.f.manager->callOneOne(kB, VRLCallMediaTypeAudio, nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
    // Read from the callee, since this is a later call on the same hub and no longer has kSid1.
    const long long sid = b.f.manager->getCurrentCallInfo()->sessionId;
    b.f.manager->accept();
    ASSERT_TRUE(waitUntil([&] { return a.state() == "InCall" && b.state() == "InCall"; }));
    hub.inject(kC, kB, callPacket(VRLCallSignalEnd, kC, kB, sid, json{{"reason", {{"code", 1100}, {"uid", kC}}}}));
    hub.inject(kC, kB, callPacket(VRLCallSignalCancel, kC, kB, sid));
    // The cancel was injected last, so its drop line together with a quiet hub means the forged
    // end has been dealt with too before the states are compared.
    EXPECT_TRUE(waitUntil([&] { return hub.quiet() && log.contains("cancel signal from 5103 dropped"); }));
    EXPECT_EQ(b.state(), "InCall");
    EXPECT_EQ(a.state(), "InCall");
}

// Sends one command under several senders. Only the sender -1 may change the codec modes, and a
// refused command must leave them as they were.
TEST(VRLCallFlow, KitCommandsOnlyFromTheService) {
    CallFixture f;
    f.manager->registerSignalHandler();
    vrltest::LogCapture log;
    VRLSignalPacket command;
    command.category = VRLSignalCategorySDKCustom;
    command.type = 103;  // software video codecs
    // A lifetime of 0 never runs out, so the command cannot be discarded for its age before its
    // sender is looked at.
    command.ttl = 0;
    command.info = json{{"type", "all"}, {"software", true}};
    for (const long long from : {42LL, 0LL, static_cast<long long>(calltest::kSelf)}) {
        command.from = from;
        // A new id each round, or the duplicate filter would catch the repeats and the expected
        // drop line would not be logged.
        command.uuid = VRLSignalPacket::newUuid();
        f.manager->onReceivedSignalPacket(command);
        EXPECT_TRUE(log.contains("kit command 103 from " + std::to_string(from) + " dropped: not from the service"));
    }
    // Has to come before the service's command below, because the capture keeps every line logged
    // since it began.
    EXPECT_FALSE(log.contains("receive sdk custom signal"));
    EXPECT_EQ(f.video->encodeMode.load(), VIDEO_CODEC_MODE_AUTO);
    // The id is still that of the last refused command, so this also requires that refusing a
    // sender does not use up the id.
    command.from = -1;
    f.manager->onReceivedSignalPacket(command);
    EXPECT_TRUE(log.contains("receive sdk custom signal"));
    EXPECT_EQ(f.video->encodeMode.load(), VIDEO_CODEC_MODE_SOFTWARE);
    EXPECT_EQ(f.video->decodeMode.load(), VIDEO_CODEC_MODE_SOFTWARE);
}

// A flood of distinct ids keeps the filter at its bound; the oldest ids
// fall out of it, the newest are still caught.
TEST(VRLCallFlow, DuplicateFilterBoundedUnderAFlood) {
    CallFixture f;
    f.manager->registerSignalHandler();
    // Has to exceed twice kRecentSignalIds, or the filter would not fill and the first id would
    // not fall out.
    constexpr int kFlood = 5000;
    std::vector<VRLSignalPacket> sent;
    {
        // Takes the flood's log lines and ends with this block, so the counts below start from
        // zero in a capture of their own.
        vrltest::LogCapture quiet;
        for (int i = 0; i < kFlood; ++i) {
            sent.push_back(callPacket(99, 42, calltest::kSelf, 1));
            f.manager->onReceivedSignalPacket(sent.back());
        }
    }
    EXPECT_EQ(f.manager->duplicateFilterSizeForTesting(), 2 * VRLCallManager::kRecentSignalIds);
    vrltest::LogCapture log;
    f.manager->onReceivedSignalPacket(sent.back());
    EXPECT_EQ(log.count("duplicated signal:" + sent.back().uuid), 1u);
    // The kRecentSignalIds-th newest packet, counting the last one as the first: the oldest that
    // is required to be still remembered.
    f.manager->onReceivedSignalPacket(sent[kFlood - VRLCallManager::kRecentSignalIds]);
    EXPECT_EQ(log.count("duplicated signal:"), 2u);
    // The very first id has been forgotten, so the packet is handled as new: the duplicate count
    // stays at 2 and the unprocessed line appears instead.
    f.manager->onReceivedSignalPacket(sent.front());
    EXPECT_EQ(log.count("duplicated signal:"), 2u);
    EXPECT_TRUE(log.contains("signal 99 unprocessed from 42"));
    // Taking that packet in as new must not push the filter past its bound.
    EXPECT_EQ(f.manager->duplicateFilterSizeForTesting(), 2 * VRLCallManager::kRecentSignalIds);
}

// What a remote peer writes reaches the log escaped: no line breaks or
// terminal controls of its own.
TEST(VRLCallFlow, RemoteTextEscapedInTheLog) {
    LocalRelays relays;
    CallFixture f;
    f.manager->registerSignalHandler();
    vrltest::LogCapture log;
    // The inner list of two plain strings becomes a JSON array, while the outer key and value
    // pairs become an object. The second relay tries to start a log line of its own, and the note
    // adds further control characters.
    const json info = {{"relays", {"127.0.0.1:40009", "evil\n2026-01-01 [ERROR] forged\x1b[31m:4000"}},
                       {"note", "line1\nline2\r\x1b[2J"}};
    f.manager->onReceivedSignalPacket(callPacket(VRLCallSignalInvite, 42, calltest::kSelf, 777, info));
    EXPECT_EQ(f.manager->currentCallState(), "Called");
    bool sawReceive = false, sawDrop = false;
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.text.find('\x1b'), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("\n2026"), std::string::npos) << r.text;
        // The two flags show that the lines carrying the remote text were really logged; without
        // them an empty log would pass the loop.
        sawReceive = sawReceive || r.text.find("receive signal: invite") != std::string::npos;
        sawDrop = sawDrop || r.text.find("from invite dropped") != std::string::npos;
    }
    EXPECT_TRUE(sawReceive);
    EXPECT_TRUE(sawDrop);
    // Two relays were offered and only the well-formed one is kept; the malformed one does not
    // spoil the invitation.
    EXPECT_EQ(f.manager->getCurrentCallInfo()->relays.size(), 1u);
}

}  // namespace
