// The call manager: construction and the registration guard, the delegate
// set, the call state machine driven by direct firings (timers, the media
// session, the engines, the clean-up), the keep-alive watchdog, close and
// teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "VRLKit/Audio/Device/OXMemoryAudioDevice.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/VRLCallAudioEngineAdapter.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/VRLKit/Call/CallManagerTestKit.h"
#include "tests/support/FakeDeviceManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::CallFixture;
using calltest::kPeer;
using calltest::kSid;
using vrl::test::waitUntil;
using Names = std::set<std::string>;

Names timerSet(VRLCallManager& m) {
    const auto v = m.timerNamesForTesting();
    return Names(v.begin(), v.end());
}

void advance(int64_t ms) { vrl::KitClock::advanceMsForTesting(ms); }

// Keeps a manager's queue busy from construction until release(): whatever
// falls due meanwhile waits behind it.
class BusyQueue {
public:
    explicit BusyQueue(const VRLStrand& q) {
        auto released = release_.get_future().share();
        std::promise<void> started;
        VRLDispatch::sharedInst().runOnQueue(q, [released, &started] {
            started.set_value();
            released.wait();
        });
        started.get_future().wait();
    }
    // A failed assertion before release() must not leave the queue blocked.
    ~BusyQueue() {
        if (!released_) release();
    }
    void release() {
        released_ = true;
        release_.set_value();
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

TEST(VRLCallManager, CreatedIdleAndGuardedUntilRegistered) {
    CallFixture f;
    EXPECT_EQ(f.manager->currentCallState(), "Idle");
    EXPECT_EQ(f.manager->getCurrentCallInfo()->sessionId, 0);
    EXPECT_EQ(f.manager->getCurrentCallInfo()->myIndex, -1);
    EXPECT_TRUE(f.manager->timerNamesForTesting().empty());
    EXPECT_TRUE(f.video->linked.load());

    try {
        f.manager->hangup();
        FAIL() << "no guard";
    } catch (const char* text) {
        EXPECT_STREQ(text,
                     "Call registerSignalHandler before any other function! (Or maybe you need call "
                     "VRLKit::registerWithOption if you use VRLKit only)");
    }
    EXPECT_EQ(f.signals->count("register 1"), 0u);

    f.manager->registerSignalHandler();
    const auto first = VRLCallManagerTestPeer::queue(*f.manager);
    ASSERT_TRUE(first);
    f.manager->registerSignalHandler();
    EXPECT_EQ(VRLCallManagerTestPeer::queue(*f.manager), first);
    for (const char* c : {"register 1", "register 100", "register 1000"}) EXPECT_EQ(f.signals->count(c), 2u) << c;
    EXPECT_EQ(f.signals->registeredWithoutQueue.load(), 0);
    EXPECT_NO_THROW(f.manager->hangup());
    f.waitIdleAndClean();
}

TEST(VRLCallManager, StackManagerHasNoSelfReference) {
    CallFixture f;
    VRLCallManager loose(f.audio, f.video, nullptr, f.sdwan);
    EXPECT_THROW(loose.registerSignalHandler(), std::bad_weak_ptr);
}

TEST(VRLCallManager, DelegatesOncePerObjectOnTheQueue) {
    CallFixture f;
    f.manager->registerSignalHandler();
    const auto q = VRLCallManagerTestPeer::queue(*f.manager);
    auto d = std::make_shared<calltest::CountingDelegate>();
    d->onQueue = [q] { return q->running_in_this_thread(); };
    f.manager->addDelegate(d);
    f.manager->addDelegate(d);
    auto gone = std::make_shared<calltest::CountingDelegate>();
    f.manager->addDelegate(gone);
    std::weak_ptr<calltest::CountingDelegate> weakGone = gone;
    gone.reset();
    f.manager->removeDelegate(std::make_shared<calltest::CountingDelegate>());  // never added

    VRLCallManagerTestPeer::notifyEstablished(*f.manager, kSid);
    ASSERT_TRUE(vrl::test::drainStrand(*q));
    EXPECT_EQ(d->established.load(), 1);
    EXPECT_EQ(d->onTheQueue.load(), 1);
    EXPECT_EQ(d->lastSid.load(), kSid);
    EXPECT_TRUE(weakGone.expired());

    f.manager->removeDelegate(d);
    VRLCallManagerTestPeer::notifyEstablished(*f.manager, kSid);
    ASSERT_TRUE(vrl::test::drainStrand(*q));
    EXPECT_EQ(d->established.load(), 1);
    EXPECT_EQ(d->unexpected.load(), 0);
}

// Entries keep their place in the set when their delegate dies, so adding
// and removing the others afterwards still finds each one exactly.
TEST(VRLCallManager, DelegateSetSurvivesDeadEntries) {
    CallFixture f;
    f.manager->registerSignalHandler();
    const auto q = VRLCallManagerTestPeer::queue(*f.manager);
    std::vector<std::shared_ptr<calltest::CountingDelegate>> live;
    for (int i = 0; i < 8; ++i) {
        live.push_back(std::make_shared<calltest::CountingDelegate>());
        f.manager->addDelegate(live.back());
    }
    // Every other one dies without being removed.
    for (int i = 0; i < 8; i += 2) live[static_cast<size_t>(i)].reset();
    for (int i = 1; i < 8; i += 2) f.manager->addDelegate(live[static_cast<size_t>(i)]);  // already there
    f.manager->removeDelegate(live[3]);
    f.manager->removeDelegate(live[3]);
    auto late = std::make_shared<calltest::CountingDelegate>();
    f.manager->addDelegate(late);
    VRLCallManagerTestPeer::notifyEstablished(*f.manager, kSid);
    VRLCallManagerTestPeer::notifyEstablished(*f.manager, kSid);
    ASSERT_TRUE(vrl::test::drainStrand(*q));
    EXPECT_EQ(live[1]->established.load(), 2);
    EXPECT_EQ(live[3]->established.load(), 0);
    EXPECT_EQ(live[5]->established.load(), 2);
    EXPECT_EQ(live[7]->established.load(), 2);
    EXPECT_EQ(late->established.load(), 2);
}

// invite, then the session id, then the accept: one media session, the
// audio engine on it, the in-call timers beside the calling time-out; the
// end cancels each timer with its own log line and cleans up after.
TEST(VRLCallManager, OutgoingAudioCallThroughInCallAndEnd) {
    CallFixture f;
    f.manager->registerSignalHandler();
    f.prepareCall(1, 1);
    vrltest::LogCapture log;
    ASSERT_TRUE(f.fire("invite"));
    EXPECT_EQ(f.manager->currentCallState(), "Calling");
    EXPECT_EQ(timerSet(*f.manager), (Names{"callingTimeoutTimer", "retrySendInviteTimer1", "retrySendInviteTimer2"}));
    ASSERT_TRUE(f.fire("recv_sid_created"));
    EXPECT_EQ(f.manager->currentCallState(), "Calling");
    ASSERT_TRUE(f.fire("recv_accept"));
    EXPECT_EQ(f.manager->currentCallState(), "InCall");
    EXPECT_TRUE(f.manager->hasTransportSessionForTesting());
    EXPECT_EQ(log.count("in create transport:created"), 1u);
    EXPECT_TRUE(f.audio->running.load());
    EXPECT_TRUE(f.audio->hasSession.load());
    EXPECT_TRUE(f.audio->hasDelegate.load());
    EXPECT_EQ(f.audio->speakerCalls.load(), 0);  // an audio call keeps the playout as it was
    EXPECT_FALSE(f.video->running.load());
    EXPECT_GT(f.audio->lastAudio.load(), 0);
    EXPECT_EQ(timerSet(*f.manager),
              (Names{"callingTimeoutTimer", "retrySendInviteTimer1", "retrySendInviteTimer2", "callStatusChangeTimer",
                     "keepAlivedStateTimer", "incallTimeoutTimer", "checkPeerTimeout"}));

    ASSERT_TRUE(f.fire("end"));
    EXPECT_EQ(f.manager->currentCallState(), "Idle");
    EXPECT_EQ(log.count("Canceled timer: "), 7u);
    EXPECT_TRUE(f.manager->timerNamesForTesting().empty());
    EXPECT_EQ(f.manager->getCurrentCallInfo()->sessionId, 0);
    EXPECT_EQ(f.signals->count("send 9 t=42 s=123456789"), 1u);
    // The clean-up logs its finish, then clears the pending flag.
    EXPECT_TRUE(
        waitUntil([&] { return log.contains("callmanager call clean finish") && !f.manager->isCleanupPendingForTesting(); }));
    EXPECT_FALSE(f.manager->hasTransportSessionForTesting());
    EXPECT_FALSE(f.audio->running.load());
    EXPECT_FALSE(f.audio->hasDelegate.load());
    EXPECT_TRUE(log.contains("Canceled timer: callingTimeoutTimer, canceled size: 1"));
}

// The calling time-out is due after 30 s in a one-to-one call and 10 s in a
// multiparty call, on the settable clock.
TEST(VRLCallManager, CallingTimeoutDelays) {
    struct Case {
        int mode;
        int64_t delay;
    };
    for (const Case c : {Case{1, 30000}, Case{2, 10000}}) {
        SCOPED_TRACE(c.mode);
        CallFixture f;
        f.manager->registerSignalHandler();
        f.prepareCall(c.mode, 1);
        vrltest::LogCapture log;
        ASSERT_TRUE(f.fire("invite"));
        advance(c.delay - 1);
        ASSERT_TRUE(vrl::test::drainStrand(*VRLCallManagerTestPeer::queue(*f.manager)));
        EXPECT_FALSE(log.contains("calling timeout."));
        advance(1);
        EXPECT_TRUE(waitUntil([&] { return log.contains("calling timeout."); }));
    }
}

TEST(VRLCallManager, IncomingVideoCall) {
    CallFixture f;
    f.manager->registerSignalHandler();
    f.prepareCall(1, 2);
    vrltest::LogCapture log;
    ASSERT_TRUE(f.fire("recv_invite"));
    EXPECT_EQ(f.manager->currentCallState(), "Called");
    EXPECT_EQ(timerSet(*f.manager), (Names{"calledTimeoutTimer"}));
    // The device preparation thread runs the preview.
    EXPECT_TRUE(waitUntil([&] { return f.video->previews.load() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return log.contains("prepare device finish. mic 1, spk 1, camera 1"); }));
    advance(28999);
    ASSERT_TRUE(vrl::test::drainStrand(*VRLCallManagerTestPeer::queue(*f.manager)));
    EXPECT_FALSE(log.contains("called timeout."));

    ASSERT_TRUE(f.fire("accept"));
    EXPECT_EQ(f.manager->currentCallState(), "InCall");
    EXPECT_EQ(f.video->stops.load(), 0);  // kept for the call
    EXPECT_TRUE(f.video->running.load());
    EXPECT_TRUE(f.video->hasSession.load());
    EXPECT_TRUE(f.audio->speaker.load());
    EXPECT_EQ(log.count("in create transport:created"), 1u);

    // stopDevicesWhenNotInCall leaves a call's devices alone.
    f.manager->stopDevicesWhenNotInCall();
    EXPECT_TRUE(f.video->running.load());
    EXPECT_EQ(f.audio->closes.load(), 0);

    ASSERT_TRUE(f.fire("recv_cancel"));
    EXPECT_TRUE(waitUntil([&] { return log.contains("callmanager call clean finish"); }));
    EXPECT_FALSE(f.video->running.load());
    EXPECT_FALSE(f.video->hasDelegate.load());
    f.manager->stopDevicesWhenNotInCall();
    EXPECT_EQ(f.audio->closes.load(), 1);
}

// Leaving Calling or Called for Idle stops the video; an outgoing call
// also clears the video delegate it set.
TEST(VRLCallManager, UnansweredVideoCallsStopTheVideo) {
    struct Case {
        const char* enter;
        const char* leave;
        bool delegateSet;
    };
    for (const Case c : {Case{"invite", "cancel", true}, Case{"recv_invite", "reject", false},
                         Case{"invite", "recv_busy", true}, Case{"recv_invite", "timeout_called", false}}) {
        SCOPED_TRACE(std::string(c.enter) + " " + c.leave);
        CallFixture f;
        f.manager->registerSignalHandler();
        f.prepareCall(1, 2);
        ASSERT_TRUE(f.fire(c.enter));
        EXPECT_EQ(f.video->hasDelegate.load(), c.delegateSet);
        ASSERT_TRUE(f.fire(c.leave));
        EXPECT_EQ(f.manager->currentCallState(), "Idle");
        EXPECT_EQ(f.video->stops.load(), 1);
        EXPECT_FALSE(f.video->hasDelegate.load());
        EXPECT_FALSE(f.manager->hasTransportSessionForTesting());
    }
}

// Which events each state admits, and that the "unchanged" events keep it.
TEST(VRLCallManager, EventTable) {
    struct Case {
        const char* reach;  // events fired first
        const char* event;
        bool fires;
        const char* after;
    };
    const Case cases[] = {
        {"invite", "recv_cancel", false, "Calling"},
        {"recv_invite", "recv_cancel", true, "Idle"},
        {"invite", "recv_ring", true, "Calling"},
        {"invite", "recv_server_ring", true, "Calling"},
        {"invite", "recv_member_state", true, "Calling"},
        {"invite", "callkit_active_audio", true, "Calling"},
        {"", "callkit_deactive_audio", true, "Idle"},
        {"", "callkit_active_audio", false, "Idle"},
        {"invite recv_accept", "invite_member", true, "InCall"},
        {"invite recv_accept", "kick_member", true, "InCall"},
        {"invite recv_accept", "recv_sid_created", false, "InCall"},
        {"invite recv_accept", "reject", false, "InCall"},
        {"recv_invite", "accept", true, "InCall"},
        {"", "end", false, "Idle"},
        {"invite", "recv_reject", true, "Idle"},
        {"invite", "timeout_calling", true, "Idle"},
        {"recv_invite", "recv_end", true, "Idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reach) + " / " + c.event);
        CallFixture f;
        f.manager->registerSignalHandler();
        f.prepareCall(1, 1);
        std::istringstream reach(c.reach);
        for (std::string e; reach >> e;) ASSERT_TRUE(f.fire(e));
        EXPECT_EQ(f.fire(c.event), c.fires);
        EXPECT_EQ(f.manager->currentCallState(), c.after);
    }
}

// A media session that cannot be made leaves the engines alone and ends
// the call from the queue instead of using an empty session.
TEST(VRLCallManager, NoMediaSessionEndsTheCall) {
    CallFixture f(false);
    f.manager->registerSignalHandler();
    f.prepareCall(1, 2);
    vrltest::LogCapture log;
    ASSERT_TRUE(f.fire("recv_invite"));
    ASSERT_TRUE(f.fire("accept"));
    EXPECT_TRUE(log.contains("transport session for 123456789 not made: call registerWithOption first"));
    EXPECT_FALSE(f.audio->running.load());
    EXPECT_FALSE(f.video->running.load());
    EXPECT_TRUE(waitUntil([&] { return f.manager->currentCallState() == "Idle"; }));
    EXPECT_TRUE(waitUntil([&] { return log.contains("transportSession is null") && !f.manager->isCleanupPendingForTesting(); }));
}

// Three seconds into the call the watchdog looks at the first keep-alive
// step: run, it passes; held up by a busy queue, the step is forced, and
// still runs on the queue, once.
TEST(VRLCallManager, KeepAliveWatchdog) {
    {
        CallFixture f;
        f.manager->registerSignalHandler();
        f.prepareCall(1, 1);
        vrltest::LogCapture log;
        ASSERT_TRUE(f.fire("invite"));
        ASSERT_TRUE(f.fire("recv_accept"));
        advance(1000);
        EXPECT_TRUE(waitUntil([&] { return log.contains("keep alive state. mode:1"); }));
        advance(2000);
        EXPECT_TRUE(waitUntil([&] { return log.contains("temp keepalive check: already fired. PASS."); }));
        EXPECT_FALSE(log.contains("fire it forcely"));
    }
    {
        CallFixture f;
        f.manager->registerSignalHandler();
        f.prepareCall(1, 1);
        vrltest::LogCapture log;
        ASSERT_TRUE(f.fire("invite"));
        ASSERT_TRUE(f.fire("recv_accept"));
        const auto q = VRLCallManagerTestPeer::queue(*f.manager);
        BusyQueue busy(*q);
        advance(3000);
        EXPECT_TRUE(waitUntil([&] { return log.contains("temp keepalive check: NOT fired. fire it forcely."); }));
        EXPECT_FALSE(log.contains("keep alive state."));
        busy.release();
        ASSERT_TRUE(vrl::test::drainStrand(*q));
        EXPECT_EQ(log.count("keep alive state. mode:1"), 1u);
        EXPECT_TRUE(waitUntil([&] { return log.contains("temp keepalive check3: async in serial queue"); }));
    }
}

// close() during a call: the end signal leaves before the facade takes the
// signal channel down.
TEST(VRLCallManager, CloseSendsTheEndBeforeTheChannelGoes) {
    CallFixture f;
    f.manager->registerSignalHandler();
    f.prepareCall(1, 1);
    ASSERT_TRUE(f.fire("invite"));
    ASSERT_TRUE(f.fire("recv_accept"));
    vrltest::LogCapture log;
    f.manager->close();
    const auto events = f.signals->events();
    const auto end = std::find(events.begin(), events.end(), "send 9 t=42 s=123456789");
    const auto logout = std::find(events.begin(), events.end(), "logout");
    ASSERT_NE(end, events.end());
    ASSERT_NE(logout, events.end());
    EXPECT_LT(end - events.begin(), logout - events.begin());
    for (const char* c : {"unregister 1", "unregister 100", "unregister 1000"}) EXPECT_EQ(f.signals->count(c), 1u);
    EXPECT_TRUE(log.contains("Call manager for user 7301 closed"));
    f.waitIdleAndClean();
}

TEST(VRLCallManager, DestoryWaitsForTheCleanUp) {
    constexpr auto kTeardownWait = std::chrono::seconds(30);
    {
        CallFixture f;
        f.manager->registerSignalHandler();
        f.manager->destory();
        // Nothing was deferred: the teardown is already over.
        EXPECT_TRUE(f.manager->waitUntilDestroyed(std::chrono::milliseconds(0)));
        EXPECT_EQ(f.manager->currentCallState(), "");
        EXPECT_FALSE(f.manager->getAudioPort());
        EXPECT_FALSE(f.manager->getVideoPort());
    }
    {
        CallFixture f;
        f.manager->registerSignalHandler();
        f.prepareCall(1, 1);
        ASSERT_TRUE(f.fire("invite"));
        ASSERT_TRUE(f.fire("recv_accept"));
        vrltest::LogCapture log;
        f.manager->destory();
        // The owner (the kit's destructor) waits for the teardown that went
        // on on the queue, so it is over when the wait returns.
        ASSERT_TRUE(f.manager->waitUntilDestroyed(kTeardownWait));
        EXPECT_FALSE(f.manager->getAudioPort());
        EXPECT_TRUE(waitUntil([&] { return !f.manager->getAudioPort(); }));
        EXPECT_TRUE(log.contains("callmanager call clean finish"));
        EXPECT_EQ(f.manager->currentCallState(), "");
        EXPECT_EQ(f.signals->count("send 9 t=42 s=123456789"), 1u);
        // Nothing of the teardown holds the manager any more: the owner's
        // release ends it.
        const std::weak_ptr<VRLCallManager> left = f.manager;
        f.manager.reset();
        EXPECT_TRUE(left.expired());
    }
}

// A cancelled named timer lets go of its task (and the manager the task
// holds) at once, also when its time was up and its firing waits behind a
// busy queue; the task does not run afterwards.
TEST(VRLCallManager, ACancelledTimerLetsGoOfItsTaskAtOnce) {
    CallFixture f;
    f.manager->registerSignalHandler();
    const auto q = VRLCallManagerTestPeer::queue(*f.manager);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    std::atomic<int> runs{0};
    VRLCallManagerTestPeer::armTask(*f.manager, "probe", 1000, [held, &runs] { ++runs; });
    held.reset();
    BusyQueue busy(*q);
    advance(1000);
    VRLCallManagerTestPeer::cancelAllTimers(*f.manager);
    EXPECT_TRUE(watched.expired());
    busy.release();
    ASSERT_TRUE(vrl::test::drainStrand(*q));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(f.manager->timerNamesForTesting().empty());
}

// A step whose firing began while the end of the call held the firing lock
// does not run once the end lets go: the call it belongs to is over (a
// periodic step would arm itself again and keep the manager for good).
TEST(VRLCallManager, AStepThatWaitedForTheEndOfTheCallDoesNotRun) {
    constexpr unsigned long long kProbeMs = 500;  // before any timer of the call
    CallFixture f;
    f.manager->registerSignalHandler();
    f.prepareCall(1, 1);
    ASSERT_TRUE(f.fire("invite"));
    ASSERT_TRUE(f.fire("recv_accept"));
    std::atomic<int> runs{0};
    VRLCallManagerTestPeer::armTask(*f.manager, "probe", kProbeMs, [&runs] { ++runs; });
    f.machine()->runLocked([&] {
        advance(static_cast<int64_t>(kProbeMs));
        const auto now = vrl::KitClock::now();
        // The probe's firing has started and waits for this lock.
        ASSERT_TRUE(waitUntil([&] { return f.manager->timersDueByStartedForTesting(now); }));
        ASSERT_TRUE(f.fire("end"));
    });
    ASSERT_TRUE(vrl::test::drainStrand(*VRLCallManagerTestPeer::queue(*f.manager)));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(f.manager->timerNamesForTesting().empty());
}

// Every completion of a posted call or member operation is called exactly
// once: with no members to invite or kick, and after the teardown.
TEST(VRLCallManager, EveryCompletionIsCalledOnce) {
    CallFixture f;
    f.manager->registerSignalHandler();
    struct Counted {
        std::atomic<int> calls{0};
        std::atomic<int> code{1};
        std::function<void(int)> fn() {
            return [this](int c) {
                code = c;
                ++calls;
            };
        }
    };
    Counted invite, kick;
    f.manager->inviteMultiparty({}, kSid, invite.fn());
    f.manager->kickMultiparty({}, kSid, kick.fn());
    ASSERT_TRUE(waitUntil([&] { return invite.calls.load() == 1 && kick.calls.load() == 1; }));
    EXPECT_EQ(invite.code.load(), VRLCallManagerProtocol::kCompletionNoMembers);
    EXPECT_EQ(kick.code.load(), VRLCallManagerProtocol::kCompletionNoMembers);

    f.manager->destory();
    Counted one, multi, join, member;
    f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, one.fn());
    f.manager->callMultiparty({kPeer}, VRLCallMediaTypeAudio, nullptr, multi.fn());
    f.manager->joinMultiparty(kSid, VRLCallMediaTypeAudio, nullptr, join.fn());
    f.manager->inviteMultiparty({kPeer}, kSid, member.fn());
    ASSERT_TRUE(waitUntil([&] {
        return one.calls.load() == 1 && multi.calls.load() == 1 && join.calls.load() == 1 && member.calls.load() == 1;
    }));
    for (Counted* c : {&one, &multi, &join, &member}) {
        EXPECT_EQ(c->code.load(), VRLCallManagerProtocol::kCompletionCancelled);
    }
    for (Counted* c : {&invite, &kick, &one, &multi, &join, &member}) EXPECT_EQ(c->calls.load(), 1);
}

// Two concurrent first preparations start one probe between them.
TEST(VRLCallManager, VideoProbeStartsOncePerProcess) {
    CallFixture f;
    auto prepare = [&] {
        bool mic = false, spk = false, cam = false;
        f.manager->prepareDevices(mic, spk, cam, true);
    };
    std::thread a(prepare), b(prepare);
    a.join();
    b.join();
    EXPECT_TRUE(waitUntil([] { return calltest::FakeVideo::probes.load() == 1; }));
    prepare();
    f.manager.reset();  // joins the probe thread
    EXPECT_EQ(calltest::FakeVideo::probes.load(), 1);
}

// The probe opens codecs on the process-wide decode pool, so it must be over
// when the owner's teardown returns: one still running then was closing its
// decoders while the exiting process destroyed that pool. A probe slower
// than the bounded join is cancelled, not handed on.
TEST(VRLCallManager, TeardownEndsASlowVideoProbeBeforeItReturns) {
    if (calltest::FakeVideo::probes.load() > 0) GTEST_SKIP() << "the process's one probe already ran";
    CallFixture f;
    f.video->slowProbe = true;
    bool mic = false, spk = false, cam = false;
    f.manager->prepareDevices(mic, spk, cam, true);
    ASSERT_TRUE(waitUntil([] { return calltest::FakeVideo::probes.load() == 1; }));
    const size_t handedOn = VRLThread::reaperPendingForTesting();
    f.manager->destory();
    EXPECT_TRUE(f.video->probeEnded.load());
    EXPECT_EQ(f.video->cancels.load(), 1);
    EXPECT_EQ(VRLThread::reaperPendingForTesting(), handedOn);
}

TEST(VRLCallManager, PrepareDevicesResults) {
    struct Case {
        bool prepared, device, input, output;
        const char* log;
        int started;
    };
    const Case cases[] = {
        {true, true, false, false, "mic 1, spk 1, camera 1", 1},
        {false, false, true, true, "mic 0, spk 0, camera 1", 0},
        {false, true, false, true, "mic 0, spk 1, camera 1", 0},
        {false, true, true, true, "mic 1, spk 1, camera 1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        CallFixture f;
        f.audio->prepareResult = c.prepared;
        f.audio->device = c.device;
        f.audio->inputOk = c.input;
        f.audio->outputOk = c.output;
        vrltest::LogCapture log;
        bool mic = true, spk = true, cam = false;
        f.manager->prepareDevices(mic, spk, cam, true);
        EXPECT_TRUE(log.contains(std::string("prepare device finish. ") + c.log));
        EXPECT_EQ(f.audio->deviceStarts.load(), c.started);
    }
}

// The production audio port over a real engine on the memory back-end,
// which opens only the directions a test lets it (a two-sided open fails
// unless both open, as SDL's does); its starts are counted.
std::atomic<int> gMemoryDeviceStarts{0};

void countedMemoryStart(OXAudioDeviceC* record, void* user) {
    ++gMemoryDeviceStarts;
    getMemoryOXAudioDeviceCImplForTesting()->Start(record, user);
}

const OXAudioDeviceCImpl* countingMemoryTable() {
    static const OXAudioDeviceCImpl table = [] {
        OXAudioDeviceCImpl t = *getMemoryOXAudioDeviceCImplForTesting();
        t.Start = countedMemoryStart;
        return t;
    }();
    return &table;
}

// A script for the next device the engine makes: a steady tone on the
// microphone.
std::shared_ptr<OXMemoryAudioScript> nextMemoryDevice(bool microphone, bool speaker) {
    constexpr int kRate = 48000, kToneHz = 440, kToneAmplitude = 8000;
    auto script = std::make_shared<OXMemoryAudioScript>();
    script->openMicrophone = microphone;
    script->openSpeaker = speaker;
    script->loopCapture = true;
    for (int i = 0; i < kRate / kToneHz * 10; ++i)
        script->capture.push_back(static_cast<int16_t>(kToneAmplitude * std::sin(2 * M_PI * kToneHz * i / kRate)));
    OXMemoryAudioDevice::setNextScriptForTesting(script);
    return script;
}

struct MemoryAudio {
    MemoryAudio(bool microphone, bool speaker) : script(nextMemoryDevice(microphone, speaker)) {
        engine->deviceTable = countingMemoryTable();
        engine->deviceManager = devices;
    }
    std::shared_ptr<OXAudioDevice> runningDevice() const {
        const auto d = engine->getAudioDevice();
        return d && d->isRunning() ? d : nullptr;
    }
    std::shared_ptr<OXMemoryAudioScript> script;
    std::shared_ptr<vrltest::FakeDeviceManager> devices = std::make_shared<vrltest::FakeDeviceManager>();
    std::shared_ptr<VRLAudioEngine> engine = VRLAudioEngine::init();
    std::shared_ptr<VRLCallAudioEngineAdapter> port = std::make_shared<VRLCallAudioEngineAdapter>(engine);
};

// Whether the engine's record flow has carried sound (not only silence).
class HeardRecord final : public VRLAudioFlowNotify {
public:
    static constexpr int16_t kSoundLevel = 1000;
    void onReceiveAudioSample(shared_const_buffer pcm, long long) override {
        std::vector<int16_t> samples(pcm.size() / sizeof(int16_t));
        std::memcpy(samples.data(), pcm.data(), samples.size() * sizeof(int16_t));
        for (int16_t v : samples) {
            if (std::abs(v) > kSoundLevel) sound = true;
        }
    }
    std::atomic<bool> sound{false};
};

// Over the kit's own engine each direction opens on its own, so a machine
// without one of them still gets the other; the device starts when it is
// asked to and a microphone opened.
TEST(VRLCallManager, PrepareDevicesOverTheEngineOpensEachDirectionAndStartsWhenAsked) {
    struct Case {
        const char* what;
        bool microphone, speaker;
        int startsWhenAsked;
    };
    const Case cases[] = {
        {"both directions", true, true, 1},
        {"microphone only", true, false, 1},
        {"speaker only", false, true, 0},
        {"nothing", false, false, 0},
    };
    VRLDispatch::sharedInst().init(2);
    for (const Case& c : cases) {
        for (const bool start : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (start ? ", start asked" : ", no start asked"));
            MemoryAudio audio(c.microphone, c.speaker);
            auto manager = VRLCallManager::createWithSdwan(nullptr, audio.port,
                                                           std::make_shared<calltest::FakeVideo>(), nullptr);
            const int startsBefore = gMemoryDeviceStarts.load();
            bool mic = !c.microphone, spk = !c.speaker, cam = false;
            manager->prepareDevices(mic, spk, cam, start);
            EXPECT_EQ(mic, c.microphone);
            EXPECT_EQ(spk, c.speaker);
            EXPECT_EQ(gMemoryDeviceStarts.load() - startsBefore, start ? c.startsWhenAsked : 0);
            EXPECT_EQ(audio.runningDevice() != nullptr, start && c.startsWhenAsked > 0);
            // The teardown closes what the preparation opened.
            manager->destory();
            EXPECT_FALSE(audio.engine->getAudioDevice());
        }
    }
}

// A device started before any call: outside a call the manager's stop ends
// it; started again, the call that follows runs on it and its sound flows.
TEST(VRLCallManager, ADeviceStartedBeforeTheCallStopsOutsideItAndCarriesIt) {
    MemoryAudio audio(true, true);
    CallFixture f(audio.port);
    f.manager->registerSignalHandler();
    bool mic = false, spk = false, cam = false;
    f.manager->prepareDevices(mic, spk, cam, true);
    ASSERT_TRUE(audio.runningDevice());
    f.manager->stopDevicesWhenNotInCall();
    EXPECT_FALSE(audio.engine->getAudioDevice());
    EXPECT_EQ(audio.script->snapshot().stops, 1);

    const auto script = nextMemoryDevice(true, true);
    f.manager->prepareDevices(mic, spk, cam, true);
    const auto device = audio.runningDevice();
    ASSERT_TRUE(device);
    HeardRecord heard;
    audio.engine->addRecordObserver(&heard);
    f.prepareCall(1, 1);
    ASSERT_TRUE(f.fire("invite"));
    ASSERT_TRUE(f.fire("recv_sid_created"));
    ASSERT_TRUE(f.fire("recv_accept"));
    ASSERT_EQ(f.manager->currentCallState(), "InCall");
    EXPECT_TRUE(audio.engine->isRunning());
    EXPECT_EQ(audio.runningDevice(), device);
    // Kit time moves one device period at a time, each once the device has
    // delivered the one before, past the capture's silent start.
    const auto atInCall = script->snapshot();
    uint64_t periods = 0;
    EXPECT_TRUE(waitUntil([&] {
        const auto r = script->snapshot();
        if (r.captureFrames - atInCall.captureFrames >= periods) {
            advance(OXMemoryAudioScript::kFrameMs);
            ++periods;
        }
        return heard.sound.load() && r.playoutRequests > atInCall.playoutRequests;
    })) << periods << " periods";
    ASSERT_TRUE(f.fire("end"));
    f.waitIdleAndClean();
    audio.engine->delRecordObserver(&heard);
}

// The call states as Graphviz draws them.
TEST(VRLCallManager, CallStatesRenderWithGraphviz) {
    CallFixture f;
    const std::string dot = f.machine()->getDotDescription();
    vrltest::TestDataDir dir;
    ASSERT_TRUE(vrltest::writeFile(dir.file("call.dot"), dot));
    std::string svg;
    EXPECT_EQ(vrltest::runCommand({"dot", "-Tsvg", dir.file("call.dot")}, &svg), 0);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    for (const char* s : {"Idle", "Calling", "Called", "InCall", "recv_accept"})
        EXPECT_NE(svg.find(s), std::string::npos);
}

}  // namespace
