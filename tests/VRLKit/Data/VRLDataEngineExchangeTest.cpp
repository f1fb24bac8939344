// Two clients, each a data engine over its own session, joined by a relay
// stand-in that drops a seeded tenth of the frames: broadcast and unicast
// frames, application data and whiteboard commands flow both ways at once,
// and what arrives arrives whole, once and in sending order.
//
// The stand-in does not repair losses (the media session's FEC and
// retransmissions do that); it checks the engines' side of the exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLKit/Data/DataEngineTestKit.h"

namespace {

using namespace vrltest;

constexpr long long kUidA = 101;
constexpr long long kUidB = 202;
constexpr int kWhiteboardId = 3;
constexpr double kLossRate = 0.10;
constexpr uint32_t kSeed = 20261213;

struct Client {
    explicit Client(long long uid) : uid(uid), session(std::make_shared<FakeDataTransport>(uid)) {
        engine->setTransportSession(session);
        engine->Start();
        engine->setDelegate(delegate);
        engine->registerWhiteboard(board, kWhiteboardId);
    }
    ~Client() {
        engine->Stop();
        session->close();
    }
    long long uid;
    std::shared_ptr<FakeDataTransport> session;
    std::shared_ptr<VRLDataEngine> engine = VRLDataEngine::init();
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<Board> board = std::make_shared<Board>(kWhiteboardId);
};

// Frames of one stream ("<stream>:<n>") must come with strictly rising n.
void expectInOrder(const std::vector<std::string>& frames, const std::string& stream, int sent, double lossRate) {
    int last = -1;
    int count = 0;
    for (const auto& f : frames) {
        if (f.rfind(stream + ":", 0) != 0) continue;
        const int n = std::stoi(f.substr(stream.size() + 1));
        EXPECT_GT(n, last) << stream;
        last = n;
        ++count;
    }
    EXPECT_LE(count, sent) << stream;
    // Loose bounds on the seeded loss: enough arrived, and some were lost.
    EXPECT_GE(count, static_cast<int>(sent * (1.0 - 3 * lossRate))) << stream;
    if (lossRate > 0) {
        EXPECT_LT(count, sent) << stream;
    }
}

TEST(DataEngineExchange, BroadcastAndUnicastFramesArriveInOrderAtTenPercentLoss) {
    VRLDispatch::sharedInst().init(2);
    // Manual time so the unicast spacing is paced by this test, not by sleeps.
    vrl::ScopedManualClock manual;
    auto relay = std::make_shared<FakeDataRelay>(kLossRate, kSeed);
    Client a(kUidA);
    Client b(kUidB);
    relay->join(a.session);
    relay->join(b.session);

    constexpr int kBroadcasts = 400;
    constexpr int kUnicasts = 60;
    constexpr int kCommands = 100;
    auto sender = [](Client& from, long long to) {
        auto appData = std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeAppData);
        auto appCommand = std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeAppCommand);
        for (int i = 0; i < kBroadcasts; ++i) {
            from.engine->sendData(bytes("bc:" + std::to_string(i)), appData);
            if (i < kCommands) {
                auto cmd = std::make_shared<VRLWhiteboardCommand>();
                cmd->c = i;
                cmd->wbid = kWhiteboardId;
                from.engine->sendCommand(from.board, cmd);
            }
        }
        for (int i = 0; i < kUnicasts; ++i) {
            from.engine->sendData(bytes("uc:" + std::to_string(i)), appCommand, to);
        }
    };
    // Each side's unicasts wait out their spacing; a clock driver moves time
    // on while both send, so waits end without real sleeping.
    std::atomic<bool> sending{true};
    std::thread clock([&] {
        while (sending.load()) {
            vrl::KitClock::advanceMsForTesting(5);
            std::this_thread::yield();
        }
    });
    std::thread ta([&] { sender(a, kUidB); });
    std::thread tb([&] { sender(b, kUidA); });
    ta.join();
    tb.join();
    sending = false;
    clock.join();
    relay->drain();

    for (Client* c : {&a, &b}) {
        std::vector<std::string> frames;
        {
            std::lock_guard<std::mutex> lk(c->delegate->mutex);
            for (const auto& f : c->delegate->frames) {
                EXPECT_EQ(f.from, c == &a ? kUidB : kUidA);
                EXPECT_EQ(f.type, f.data.rfind("bc:", 0) == 0 ? 201 : 200);
                frames.push_back(f.data);
            }
        }
        expectInOrder(frames, "bc", kBroadcasts, kLossRate);
        expectInOrder(frames, "uc", kUnicasts, kLossRate);

        // Whiteboard commands were posted to the main strand in arrival order.
        const size_t expected = [&] {
            size_t n = 0;
            for (const auto& s : (c == &a ? b : a).session->sent()) n += (s.context.bytes()[0] == 1) ? 1 : 0;
            return n;
        }();
        EXPECT_EQ(expected, static_cast<size_t>(kCommands));
        // Wait for the main strand to run every posted delivery.
        VRLDispatch::sharedInst().runOnMainQueue([] {});
        std::lock_guard<std::mutex> lk(c->board->mutex);
        int last = -1;
        for (size_t i = 0; i < c->board->received.size(); ++i) {
            EXPECT_GT(c->board->received[i]->c, last);
            last = c->board->received[i]->c;
            EXPECT_EQ(c->board->received[i]->sender, c == &a ? kUidB : kUidA);
            EXPECT_TRUE(c->board->onMain[i]);
        }
        EXPECT_GE(c->board->received.size(), static_cast<size_t>(kCommands * (1.0 - 3 * kLossRate)));
        EXPECT_LT(c->board->received.size(), static_cast<size_t>(kCommands));
    }
    const double lost = static_cast<double>(relay->dropped()) / static_cast<double>(relay->offered());
    EXPECT_NEAR(lost, kLossRate, 0.03);
}

}  // namespace
