/*
 * Feeds frames into a data engine and stores what comes out, so a test can compare the two
 * afterwards. In the fixture, receive() delivers a payload with an encoded context through the
 * session. Board and Delegate append under a mutex, which a test must also hold while it reads
 * their vectors directly. RawHandler has no lock, so its list may be read only when no callback
 * can be running.
 */
#pragma once
// Shared pieces of the data engine tests: a board and a delegate that record
// what they receive, a raw handler, and a fixture with a started engine over
// a stand-in session.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VRLKit/Data/VRLAbstractWhiteboard.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/VRLKit/Data/FakeDataTransport.h"

namespace vrltest {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

inline shared_const_buffer bytes(const std::string& s) { return shared_const_buffer(s); }
inline shared_const_buffer contextOf(int type) { return VRLDataFrameContext(type).toData(); }

// Records what the board receives and on which strand.
class Board : public VRLAbstractWhiteboard {
public:
    explicit Board(int id) { whiteboardId = id; }
    void onReceiveCommand(std::shared_ptr<VRLWhiteboardCommand> command) override {
        std::lock_guard<std::mutex> lk(mutex);
        // Pushed under the same lock as the command, so onMain[i] belongs to received[i].
        onMain.push_back(VRLDispatch::sharedInst().mainQ().running_in_this_thread());
        received.push_back(command);
        cv.notify_all();
    }
    // Counts all commands since the board was made, so those already there satisfy it at once.
    // Returns false if fewer than n have come after kWait.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lk(mutex);
        return cv.wait_for(lk, kWait, [&] { return received.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<VRLWhiteboardCommand>> received;
    std::vector<bool> onMain;
};

class Delegate : public VRLDataEngineDelegate {
public:
    void onDataReceived(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext> context,
                        long long from) override {
        std::lock_guard<std::mutex> lk(mutex);
        // A missing context is recorded as type -1 rather than dropping the frame.
        frames.push_back({data.toString(), context ? context->frameType : -1, from});
    }
    struct Frame {
        std::string data;
        int type;
        long long from;
    };
    std::mutex mutex;
    std::vector<Frame> frames;
};

class RawHandler final : public OXDataRawRecvHandler {
public:
    void onReceiveRawData(shared_const_buffer data, long long from) override {
        received.push_back({data.toString(), from});
    }
    std::vector<std::pair<std::string, long long>> received;
};

class DataEngineTest : public ::testing::Test {
protected:
    // Runs once before the suite's first fixture object is built, so the dispatcher is set up
    // before any engine member is created.
    static void SetUpTestSuite() { VRLDispatch::sharedInst().init(2); }
    void SetUp() override {
        engine->setTransportSession(session);
        engine->Start();
    }
    void TearDown() override {
        // The engine stops first, while its session is still open.
        engine->Stop();
        session->close();
    }
    // Repeated calls with the defaults all carry sequence number 1 and sender 5; pass others where
    // a test depends on them.
    void receive(int type, const std::string& data, short seq = 1, long long from = 5) {
        session->deliver(bytes(data), contextOf(type), seq, from);
    }

    // Built anew for each test, so no session or engine state carries over between tests through
    // the fixture.
    std::shared_ptr<FakeDataTransport> session = std::make_shared<FakeDataTransport>(1);
    std::shared_ptr<VRLDataEngine> engine = VRLDataEngine::init();
};

}  // namespace vrltest
