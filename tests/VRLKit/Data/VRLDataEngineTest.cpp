// The data engine against a stand-in session: frame contexts, the printable
// head, sequence numbers, unicast spacing (on the settable kit clock), routing
// of received frames by type, registrations and what reaches the log.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "VRLKit/Data/OXDataEngineDataHandler.h"
#include "VRLKit/Data/VRLAbstractWhiteboard.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLKit/Data/VRLPrintableHead.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"
#include "tests/VRLKit/Data/DataEngineTestKit.h"

namespace {

using namespace vrltest;

// Lines about refused received frames are written once per interval and
// call site (anyone can send such frames): on the manual clock, each
// expected line below gets an interval of its own.
void nextLogInterval() { vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs); }

TEST(VRLDataFrameContext, WireFormIsTypeThenBigEndianSequence) {
    struct Case {
        int type;
        int16_t seq;
        std::string wire;
    };
    // In the last row 0x1ff keeps only its low byte 0xff, and -2 as a 16-bit two's complement
    // number is 0xfffe, sent as ff then fe. The 0x1234 row fixes the byte order: 12 goes before
    // 34.
    const Case cases[] = {
        {1, 0, std::string("\x01\x00\x00", 3)},
        {201, 0x1234, std::string("\xc9\x12\x34", 3)},
        {0x1ff, -2, std::string("\xff\xff\xfe", 3)},  // only the low 8 bits of the type travel
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VRLDataFrameContext(c.type, c.seq).toData().toString(), c.wire);
        const auto back = VRLDataFrameContext::initWithData(bytes(c.wire));
        ASSERT_TRUE(back);
        // Masked because the upper type bits are lost on the wire: 0x1ff comes back as 0xff, while
        // the signed sequence survives unchanged.
        EXPECT_EQ(back->frameType, c.type & 0xff);
        EXPECT_EQ(back->seqId, c.seq);
    }
    vrl::ScopedManualClock manual;
    vrltest::LogCapture log;
    // Sizes 0, 2 and 4 surround the single valid size of 3, so both short and long contexts are
    // covered.
    for (const std::string& wrong : {std::string(), std::string("\x01\x00", 2), std::string("\x01\x00\x00\x00", 4)}) {
        // Without a fresh interval for each refusal the sampled log would swallow the repeats, and
        // the count of 3 below would not be reached.
        nextLogInterval();
        EXPECT_FALSE(VRLDataFrameContext::initWithData(bytes(wrong)));
    }
    EXPECT_EQ(log.count("data context data size"), 3u);
    EXPECT_TRUE(log.contains("data context data size 4 is not correct."));
}

TEST(VRLPrintableHead, AsciiMixedAndBinary) {
    struct Case {
        std::string data;
        size_t n;
        std::string text;
    };
    // Fully printable data comes back as it is. Three printable bytes out of four give text and
    // hex together, while two or one out of four give hex only. The last row has two unprintable
    // bytes but a limit of 3, so only "abc" is looked at and it counts as plain text.
    const Case cases[] = {
        {"hello", 600, "hello"},
        {"", 600, ""},
        {"hello world", 5, "hello"},
        {std::string("abc\xff", 4), 600, "raw~:abc~, hex~:6162637e"},
        {std::string("ab\x00\xff", 4), 600, "0x6162" "00ff"},
        {std::string("\x80\x81\x82z", 4), 600, "0x808182" "7a"},
        {std::string("abc\xff\xff", 5), 3, "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guessASCIIPrintableOrHexPrint(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), c.n),
                  c.text);
    }
}

TEST_F(DataEngineTest, StartMakesTheEngineTheSessionsDataDelegate) {
    // Nothing in this test starts the engine, so it relies on the fixture having set the session
    // and called Start.
    EXPECT_EQ(session->dataDelegate(), engine);
    engine->Stop();
    EXPECT_FALSE(engine->transportSession());
    EXPECT_FALSE(engine->isStarted());
}

TEST_F(DataEngineTest, StoppedEngineSendsAndReceivesNothing) {
    auto delegate = std::make_shared<Delegate>();
    engine->setDelegate(delegate);
    engine->Stop();
    // Stop gave up the session, so it is put back without calling Start. What blocks the traffic
    // below is then the stopped state, not a missing session.
    engine->setTransportSession(session);
    engine->sendData(bytes("a"), std::make_shared<VRLDataFrameContext>(201));
    engine->sendData(bytes("a"), std::make_shared<VRLDataFrameContext>(201), 9);
    // Type 201 would reach the delegate in a running engine, so the empty frame list below means
    // something.
    receive(201, "b");
    EXPECT_TRUE(session->sent().empty());
    EXPECT_TRUE(delegate->frames.empty());
}

TEST_F(DataEngineTest, BroadcastAndUnicastSequencesAreIndependentAndWrap) {
    // Time stands still unless the test moves it, so a second unicast sent without an advance
    // would wait for its spacing and block this thread.
    vrl::ScopedManualClock manual;
    auto ctx = std::make_shared<VRLDataFrameContext>(201);
    engine->sendData(bytes("b1"), ctx);
    engine->sendData(bytes("u1"), ctx, 7);
    engine->sendData(bytes("b2"), ctx);
    auto sent = session->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].seq, 1);
    EXPECT_EQ(sent[1].seq, 1);
    EXPECT_EQ(sent[1].to, 7);
    // The unicast in between did not use up a broadcast number: broadcasts run 1, 2 while the
    // unicast has its own 1.
    EXPECT_EQ(sent[2].seq, 2);
    // The context keeps sequence id 0; the engine's number travels beside it.
    EXPECT_EQ(sent[1].context.toString(), std::string("\xc9\x00\x00", 3));

    // Keeps the session from storing tens of thousands of frames. Recording goes back on for the
    // one frame whose number is checked.
    session->setRecording(false);
    // Sends 65534 broadcasts, which with b1 and b2 makes 65536. The next one is number 65537, and
    // 65537 modulo 65536 is 1.
    for (int i = 2; i < 65536; ++i) engine->sendData(bytes("b"), ctx);
    session->setRecording(true);
    engine->sendData(bytes("wrapped"), ctx);
    sent = session->sent();
    EXPECT_EQ(sent.back().seq, 1);  // 65537 broadcasts: the 16-bit number wrapped
    // Lets the unicast spacing since u1 run out on the manual clock, otherwise the next call would
    // not return.
    vrl::KitClock::advanceMsForTesting(VRLDataEngine::kUnicastSpacingMs);
    engine->sendData(bytes("u2"), ctx, 7);
    // The second unicast gets 2, untouched by the 65537 broadcasts sent meanwhile.
    EXPECT_EQ(session->sent().back().seq, 2);
}

TEST_F(DataEngineTest, UnicastSpacingDelaysOnlyUnicastSends) {
    vrl::ScopedManualClock manual;
    auto delegate = std::make_shared<Delegate>();
    engine->setDelegate(delegate);
    auto ctx = std::make_shared<VRLDataFrameContext>(200);
    engine->sendData(bytes("first"), ctx, 7);
    // The spacing is measured from here. The advances of 30, 69 and 1 ms put the clock at 30, 99
    // and 100 ms after this point, and only the last may release the second unicast.
    const int64_t firstEnded = vrl::KitClock::steadyMs();
    vrl::KitClock::advanceMsForTesting(30);

    // Needs a thread of its own: the call blocks until the clock moves, and only the test's thread
    // moves it.
    auto second = std::async(std::launch::async, [&] {
        engine->sendData(bytes("second"), ctx, 7);
        return vrl::KitClock::steadyMs();
    });
    // While the second unicast waits out its spacing, broadcasts go out and
    // receipts are handled at once.
    for (int i = 0; i < 5; ++i) engine->sendData(bytes("broadcast"), ctx);
    receive(200, "incoming");
    // The receipt was handled before this line although a unicast is still pending, so the wait
    // must not hold a lock that receiving or broadcasting needs.
    EXPECT_EQ(delegate->frames.size(), 1u);
    // These 50 ms are real time, during which the manual clock stays put, so a timeout means the
    // sender is truly waiting on the kit clock.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    // The first unicast and five broadcasts; the second unicast is not among them yet.
    EXPECT_EQ(session->sent().size(), 6u);

    vrl::KitClock::advanceMsForTesting(69);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    vrl::KitClock::advanceMsForTesting(1);
    ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
    EXPECT_GE(second.get() - firstEnded, VRLDataEngine::kUnicastSpacingMs);
    // Last in the record even though it was requested before the broadcasts were sent.
    EXPECT_EQ(session->sent().back().data.toString(), "second");
}

TEST_F(DataEngineTest, ReceivedFramesAreRoutedByType) {
    vrl::ScopedManualClock manual;
    // Starts a new sampling interval so that refusals logged by earlier tests can't suppress the
    // lines expected here.
    nextLogInterval();
    vrltest::LogCapture log;
    auto delegate = std::make_shared<Delegate>();
    engine->setDelegate(delegate);
    auto raw = std::make_shared<RawHandler>();
    engine->registerHandler(raw, VRLDataFrameContext::kTypeVideoTransform);

    receive(2, "transform", 3, 8);
    receive(100, "message");
    receive(200, "command", 4, 9);
    receive(201, "data", 5, 9);
    receive(202, "unknown");
    // Contexts of 2 and 4 bytes drop the frame.
    session->deliver(bytes("short"), bytes(std::string("\xc9\x00", 2)), 1, 5);
    // Both bad contexts are refused by the same log call, so the second needs a new interval to be
    // written and bring the count to 2.
    nextLogInterval();
    session->deliver(bytes("long"), bytes(std::string("\xc9\x00\x00\x00", 4)), 1, 5);

    ASSERT_EQ(raw->received.size(), 1u);
    // The raw handler gets the payload and the sender, 8 here, and the frame does not also go to
    // the delegate.
    EXPECT_EQ(raw->received[0], std::make_pair(std::string("transform"), 8LL));
    // Only types 200 and 201 reach the delegate. Type 2 went to its handler, while 100 and 202
    // were logged and dropped.
    ASSERT_EQ(delegate->frames.size(), 2u);
    EXPECT_EQ(delegate->frames[0].data, "command");
    EXPECT_EQ(delegate->frames[0].type, 200);
    EXPECT_EQ(delegate->frames[1].data, "data");
    EXPECT_EQ(delegate->frames[1].type, 201);
    EXPECT_EQ(delegate->frames[1].from, 9);
    EXPECT_TRUE(log.contains("receive message data from:5 but we don't handle it"));
    EXPECT_TRUE(log.contains("receive data from:5 with unknown type"));
    EXPECT_TRUE(log.contains("received app command/data from 9. size:4, seqid:5"));
    EXPECT_EQ(log.count("data context data size"), 2u);
}

TEST_F(DataEngineTest, WhiteboardCommandsReachTheirBoardOnTheMainStrand) {
    vrl::ScopedManualClock manual;
    nextLogInterval();
    vrltest::LogCapture log;
    auto board = std::make_shared<Board>(4);
    engine->registerWhiteboard(board, 4);
    // Registering with the engine also makes it the board's delegate, so the board can send
    // without further setup.
    EXPECT_EQ(board->delegate(), engine);

    VRLWhiteboardCommand cmd;
    cmd.wbid = 4;
    cmd.c = 12;
    receive(1, cmd.toData().toString(), 6, 33);
    cmd.wbid = 5;
    receive(1, cmd.toData().toString(), 7, 33);
    receive(1, "\x00\x05{", 8, 33);
    // Delivery is posted to the main strand, so the test has to wait before looking, and takes the
    // board's mutex to read what another thread wrote.
    ASSERT_TRUE(board->waitFor(1));
    {
        std::lock_guard<std::mutex> lk(board->mutex);
        EXPECT_EQ(board->received[0]->c, 12);
        // The command never had its sender set; 33 is the sender of the frame that carried it.
        EXPECT_EQ(board->received[0]->sender, 33);
        EXPECT_TRUE(board->onMain[0]);
    }
    EXPECT_TRUE(log.contains("received whiteboard command from 33 but no valid whiteboard. wbid:5"));
    EXPECT_TRUE(log.contains("received whiteboard command from 33 but parse data failed."));

    // A new call forgets the boards until they register again.
    engine->Stop();
    receive(1, cmd.toData().toString());
    // Stop dropped the session, so it has to be set again before Start. The boards are not
    // restored by this, as the next refusal shows.
    engine->setTransportSession(session);
    engine->Start();
    cmd.wbid = 4;
    // The refusal for wbid 5 already used this log call's interval, so the one for wbid 4 needs a
    // new one.
    nextLogInterval();
    receive(1, cmd.toData().toString());
    EXPECT_TRUE(log.contains("but no valid whiteboard. wbid:4"));
    engine->registerWhiteboard(board, 4);
    receive(1, cmd.toData().toString());
    // Two deliveries in total, counting the one before the restart: the command sent while the
    // board was forgotten is not held back for it.
    ASSERT_TRUE(board->waitFor(2));
}

TEST_F(DataEngineTest, ACommandTooLongForItsLengthFieldIsNotSent) {
    vrl::ScopedManualClock manual;
    auto cmd = std::make_shared<VRLWhiteboardCommand>();
    // The wrapper around the letters adds 8 characters, so the JSON is 8 bytes over the limit.
    // Reading it still succeeds; the limit only takes effect in toData, which then returns an
    // empty buffer.
    ASSERT_TRUE(cmd->readFromString(R"({"x":")" + std::string(VRLWhiteboardCommand::kMaxJsonBytes, 'a') + R"("})"));
    ASSERT_TRUE(cmd->toData().empty());
    engine->sendCommand(nullptr, cmd);
    engine->sendCommand(nullptr, cmd, 9);
    EXPECT_TRUE(session->sent().empty());
    // A command that fits still goes out.
    auto small = std::make_shared<VRLWhiteboardCommand>();
    // Uses a null board just like the refused calls, so the length and not the missing board is
    // what stopped them.
    engine->sendCommand(nullptr, small);
    EXPECT_EQ(session->sent().size(), 1u);
}

TEST_F(DataEngineTest, UnregisterOnlyRemovesTheSameBoard) {
    auto board = std::make_shared<Board>(4);
    auto other = std::make_shared<Board>(4);
    engine->registerWhiteboard(board, 4);
    // The other board has the same id but is a different object. Removal goes by identity, so a
    // board can't unregister the one that holds its id.
    engine->unRegisterWhiteboard(other, 4);
    VRLWhiteboardCommand cmd;
    cmd.wbid = 4;
    receive(1, cmd.toData().toString());
    ASSERT_TRUE(board->waitFor(1));
    engine->unRegisterWhiteboard(board, 4);
    vrl::ScopedManualClock manual;
    nextLogInterval();
    vrltest::LogCapture log;
    receive(1, cmd.toData().toString());
    EXPECT_TRUE(log.contains("no valid whiteboard"));
}

TEST_F(DataEngineTest, RegisterHandlerReplacesAndForgetsDestroyedHandlers) {
    vrltest::LogCapture log;
    auto first = std::make_shared<RawHandler>();
    auto second = std::make_shared<RawHandler>();
    // The return value is a weak pointer to the handler that was replaced, expired here because
    // type 2 had none.
    EXPECT_TRUE(engine->registerHandler(first, 2).expired());
    EXPECT_EQ(engine->registerHandler(second, 2).lock(), first);
    receive(2, "x");
    EXPECT_TRUE(first->received.empty());
    EXPECT_EQ(second->received.size(), 1u);
    // The engine holds handlers weakly, so dropping the test's pointer destroys this one, and the
    // next frame finds no handler without any unregister call.
    second.reset();
    receive(2, "y");
    EXPECT_TRUE(log.contains("received video transform cmd but no-handler. from:5"));
}

// ---- the typed handler ------------------------------------------------------

struct Note {
    std::string text;
};

// The payload is the bare text, which makes failures easy to provoke: an empty note serialises to
// an empty buffer, and an empty payload fails to deserialise. The typed handler has to refuse
// both.
class NoteSede : public OXSede<Note> {
public:
    shared_const_buffer serialize(const Note& n) override { return bytes(n.text); }
    bool deserialize(shared_const_buffer data, std::unique_ptr<Note>& out) override {
        if (data.empty()) return false;
        out = std::make_unique<Note>(Note{data.toString()});
        return true;
    }
};

// Needs no lock because the frames of this test are handed over on its own thread, before receive
// returns.
class NoteReceiver final : public OXDataHandlerRecvDelegate<Note> {
public:
    void onReceiveData(const Note& n, long long from) override { notes.push_back({n.text, from}); }
    std::vector<std::pair<std::string, long long>> notes;
};

TEST_F(DataEngineTest, TypedHandlerRegistersReceivesAndSends) {
    vrl::ScopedManualClock manual;
    vrltest::LogCapture log;
    auto receiver = std::make_shared<NoteReceiver>();
    auto handler = std::make_shared<OXDataEngineDataHandler<Note>>(receiver, std::make_shared<NoteSede>(), 2, engine);
    ASSERT_TRUE(handler->registerSelf());
    EXPECT_TRUE(handler->isRegisteredForTesting());
    // Has no serialiser and takes the same type 2, so it both displaces the first handler and
    // exercises the paths where nothing can be converted.
    auto replacement = std::make_shared<OXDataEngineDataHandler<Note>>(receiver, nullptr, 2, engine);
    ASSERT_TRUE(replacement->registerSelf());
    EXPECT_FALSE(handler->isRegisteredForTesting());
    receive(2, "lost", 1, 4);
    EXPECT_TRUE(log.contains("SEDE not set. Cannot handle type 2 cmd from 4"));
    EXPECT_FALSE(replacement->sendData(Note{"x"}, 0));
    EXPECT_TRUE(log.contains("SEDE not set. Cannot send type 2 cmd to 0"));

    // Registering again takes the type back from the replacement, so frames go through a working
    // serialiser once more.
    ASSERT_TRUE(handler->registerSelf());
    receive(2, "kept", 1, 4);
    receive(2, "", 2, 4);
    // Only "kept" arrived: "lost" had no serialiser and the empty payload failed to deserialise.
    ASSERT_EQ(receiver->notes.size(), 1u);
    EXPECT_EQ(receiver->notes[0], std::make_pair(std::string("kept"), 4LL));
    EXPECT_TRUE(log.contains("SEDE failed. Cannot handle type 2 cmd from 4"));

    EXPECT_TRUE(handler->sendData(Note{"all"}, 0));
    EXPECT_TRUE(handler->sendData(Note{"one"}, 6));
    EXPECT_FALSE(handler->sendData(Note{""}, 6));
    EXPECT_TRUE(log.contains("SEDE return empty. Cannot send type 2 cmd to 6"));
    const auto sent = session->sent();
    // The empty note was refused before reaching the engine. That leaves a broadcast and a single
    // unicast, so the frozen clock never holds up a send.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, 0);
    EXPECT_EQ(sent[1].to, 6);
    EXPECT_EQ(sent[1].context.toString(), std::string("\x02\x00\x00", 3));

    // A receiver installed after the handler was made takes over; until then
    // commands find nobody and are dropped.
    auto late = std::make_shared<OXDataEngineDataHandler<Note>>(std::weak_ptr<OXDataHandlerRecvDelegate<Note>>(),
                                                                std::make_shared<NoteSede>(), 2, engine);
    ASSERT_TRUE(late->registerSelf());
    receive(2, "before", 3, 5);
    auto lateReceiver = std::make_shared<NoteReceiver>();
    late->setRecvDelegate(lateReceiver);
    receive(2, "after", 4, 5);
    // The frame that came before the receiver was set is gone for good; it is not queued and
    // handed over later.
    ASSERT_EQ(lateReceiver->notes.size(), 1u);
    EXPECT_EQ(lateReceiver->notes[0], std::make_pair(std::string("after"), 5LL));

    std::weak_ptr<VRLDataEngine> gone;
    auto orphan = std::make_shared<OXDataEngineDataHandler<Note>>(receiver, std::make_shared<NoteSede>(), 2, gone);
    // The handler only keeps a weak pointer to its engine, so with none alive both registering and
    // sending report failure.
    EXPECT_FALSE(orphan->registerSelf());
    EXPECT_FALSE(orphan->sendData(Note{"x"}, 0));
    EXPECT_TRUE(log.contains("data engine lost. Cannot send type 2 cmd to 0"));

    // A sender the owner does not take is refused before its payload is
    // read; the others still reach the receiver.
    handler->setSenderCheck([](long long from) { return from == 4; });
    // Needed because the late handler took over type 2 above; without it the check would never be
    // asked.
    ASSERT_TRUE(handler->registerSelf());
    receive(2, "stranger", 5, 9);
    receive(2, "", 6, 9);
    receive(2, "member", 7, 4);
    // The empty payload from 9 would have logged this line had it been deserialised, so a count of
    // 0 shows that the sender is checked first.
    EXPECT_EQ(log.count("SEDE failed. Cannot handle type 2 cmd from 9"), 0u);
    // "kept" from earlier and "member" from 4; "after" went to the late receiver and "stranger"
    // was refused.
    ASSERT_EQ(receiver->notes.size(), 2u);
    EXPECT_EQ(receiver->notes[1], std::make_pair(std::string("member"), 4LL));
}

}  // namespace
