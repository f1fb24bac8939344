// The whiteboard base: registration through a call manager (or a kit object
// that has one), sending through the call's data engine, and the compression
// helpers for the application's payloads.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "VRLKit/Data/VRLAbstractWhiteboard.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "tests/support/LogCapture.h"
#include "tests/VRLKit/Data/FakeDataTransport.h"

namespace {

// The id set here is what outgoing commands are stamped with: a later test leaves wbid unset on
// its command and still reads 42 back from the sent frame.
class Board : public VRLAbstractWhiteboard {
public:
    explicit Board(int id) { whiteboardId = id; }
    void onReceiveCommand(std::shared_ptr<VRLWhiteboardCommand>) override {}
};

// The call manager's part: forwards registration to its data engine.
class FakeCallManager : public VRLWhiteboardHost {
public:
    explicit FakeCallManager(std::shared_ptr<VRLDataEngine> engine) : engine_(std::move(engine)) {}
    void registerWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> wb, int id) override {
        // Counted before the engine check, so a registration attempt shows up even when the
        // manager was built with a null engine.
        ++registrations;
        if (engine_) engine_->registerWhiteboard(wb, id);
    }
    void unRegisterWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> wb, int id) override {
        ++unregistrations;
        if (engine_) engine_->unRegisterWhiteboard(wb, id);
    }
    std::shared_ptr<VRLDataEngine> getDataEngine() override { return engine_; }
    int registrations = 0;
    int unregistrations = 0;

private:
    std::shared_ptr<VRLDataEngine> engine_;
};

// Stands for the kit object: only getCallManager() is used.
struct FakeKit {
    std::shared_ptr<FakeCallManager> callManager;
    std::shared_ptr<FakeCallManager> getCallManager() const { return callManager; }
};

struct Call {
    // Members are built before this body runs, in declaration order, so callManager must stay
    // below engine, whose pointer it copies.
    Call() {
        engine->setTransportSession(session);
        engine->Start();
    }
    // Session and engine refer to each other through shared pointers. Stop makes the engine let go
    // of the session, and close clears the session's delegate, so neither keeps the other alive
    // after the test.
    ~Call() {
        engine->Stop();
        session->close();
    }
    std::shared_ptr<vrltest::FakeDataTransport> session = std::make_shared<vrltest::FakeDataTransport>(1);
    std::shared_ptr<VRLDataEngine> engine = VRLDataEngine::init();
    std::shared_ptr<FakeCallManager> callManager = std::make_shared<FakeCallManager>(engine);
};

TEST(VRLAbstractWhiteboard, UnregisteredBoardLogsAndSendsNothing) {
    Call call;
    vrltest::LogCapture log;
    auto board = std::make_shared<Board>(3);
    board->sendCommand(std::make_shared<VRLWhiteboardCommand>());
    board->sendCommand(std::make_shared<VRLWhiteboardCommand>(), 9);
    // One line for the broadcast and one for the unicast. Both commands are non-null, so the
    // missing registration is what gets reported.
    EXPECT_EQ(log.count("no register or null command"), 2u);
    EXPECT_TRUE(call.session->sent().empty());
    EXPECT_FALSE(board->registered());
}

TEST(VRLAbstractWhiteboard, KitWithoutCallManagerOrNullKitRegistersNothing) {
    auto board = std::make_shared<Board>(3);
    // The cast supplies the kit type, which a bare nullptr could not do for a template parameter.
    board->registerWhiteboard(static_cast<FakeKit*>(nullptr));
    FakeKit empty;
    board->registerWhiteboard(&empty);
    board->registerWhiteboard(std::make_shared<FakeKit>());
    EXPECT_FALSE(board->registered());
    board->unRegisterWhiteboard();  // nothing kept: nothing happens
}

TEST(VRLAbstractWhiteboard, RegisteredBoardSendsThroughTheCallsEngine) {
    Call call;
    auto kit = std::make_shared<FakeKit>(FakeKit{call.callManager});
    auto board = std::make_shared<Board>(42);
    board->registerWhiteboard(kit);
    ASSERT_TRUE(board->registered());
    EXPECT_EQ(call.callManager->registrations, 1);
    // The call manager only passes the registration on; the board ends up talking to the engine
    // directly.
    EXPECT_EQ(board->delegate(), call.engine);

    auto cmd = std::make_shared<VRLWhiteboardCommand>();
    cmd->c = 11;
    board->sendCommand(cmd);
    board->sendCommand(cmd, 77);
    // A null command on a registered board is dropped, which is why two frames and not three are
    // expected below.
    board->sendCommand(nullptr);
    const auto sent = call.session->sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        const auto back = VRLWhiteboardCommand::initWithData(s.data);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->wbid, 42);
        EXPECT_EQ(back->c, 11);
        // Type 1 followed by a zero 16-bit sequence. The explicit length 3 is needed because the
        // literal's zero bytes would otherwise end the string after one byte.
        EXPECT_EQ(s.context.toString(), std::string("\x01\x00\x00", 3));
    }
    EXPECT_EQ(sent[0].to, 0);
    EXPECT_EQ(sent[1].to, 77);

    board->unRegisterWhiteboard();
    EXPECT_FALSE(board->registered());
    EXPECT_EQ(call.callManager->unregistrations, 1);
    board->sendCommand(cmd);
    // Still the two earlier frames: the send after unregistering added nothing.
    EXPECT_EQ(call.session->sent().size(), 2u);
}

TEST(VRLAbstractWhiteboard, CommandTooLongForTheLengthFieldIsNotSent) {
    Call call;
    auto board = std::make_shared<Board>(1);
    board->registerWith(call.callManager);
    auto cmd = std::make_shared<VRLWhiteboardCommand>();
    // The blob alone takes 70000 bytes, and such a command must be dropped whole instead of going
    // out with a shortened body.
    cmd->jsonObject = nlohmann::json{{"blob", std::string(70000, 'z')}};
    board->sendCommand(cmd);
    EXPECT_TRUE(call.session->sent().empty());
}

TEST(VRLAbstractWhiteboard, CompressionHelpersRoundTripAndNeverCut) {
    std::vector<uint8_t> in(4000);
    // The bytes count up and wrap at 256, so 4000 of them are 15 full runs of 0 to 255 plus 160
    // more, a repeating pattern that compresses well.
    std::iota(in.begin(), in.end(), 0);
    std::vector<uint8_t> out(8000);
    // The size of out on entry is the room offered, 8000 bytes here; on success the helper shrinks
    // it to the n bytes written.
    const size_t n = VRLAbstractWhiteboard::gzippedData(in, out);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(out.size(), n);
    // Starts with stale content to show that inflating replaces the output and sizes it without
    // help from the caller.
    std::vector<uint8_t> back{9, 9};
    EXPECT_EQ(VRLAbstractWhiteboard::gunzippedData(out, back), in.size());
    EXPECT_EQ(back, in);

    struct Case {
        std::vector<uint8_t> in;
        size_t room;
    };
    // Empty input, no room at all, and 8 bytes of room for 4000 bytes of input. Each must yield 0
    // and an emptied output, so a partial stream can't be mistaken for a whole one.
    const Case refused[] = {{{}, 100}, {in, 0}, {in, 8}};
    for (const auto& c : refused) {
        std::vector<uint8_t> o(c.room, 0xAA);
        EXPECT_EQ(VRLAbstractWhiteboard::gzippedData(c.in, o), 0u);
        EXPECT_TRUE(o.empty());
    }
    // A cut stream and bytes that are no stream inflate to nothing.
    std::vector<uint8_t> cut(out.begin(), out.begin() + static_cast<long>(n / 2));
    EXPECT_EQ(VRLAbstractWhiteboard::gunzippedData(cut, back), 0u);
    // back still held the 4000 bytes of the successful round trip, so this shows that a failure
    // clears old output.
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(VRLAbstractWhiteboard::gunzippedData({0xff, 0xff, 0xff}, back), 0u);
    EXPECT_EQ(VRLAbstractWhiteboard::gunzippedData({}, back), 0u);
}

}  // namespace
