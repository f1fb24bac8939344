// The shared decode pool and how decoders queue on it: a decoder that closes
// its last codec context from a pool thread while another caller posts must
// never deadlock the two, and a decoder reports its last frame decoded only
// once none of its tasks is left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/strand.hpp>

#include "OXKit/ffmpeg_native/DecodeThreadPool.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "VRLKit/Video/VRLVideoDecoder.h"
#include "tests/OXKit/ffmpeg_native/CodecTestDelegates.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

using namespace vrltest;
using vrl::test::waitUntil;

namespace {

// Long enough for any step to end on a loaded machine; only a deadlock
// reaches it.
constexpr auto kHangLimit = std::chrono::seconds(30);
// How long a caller gets to reach a wait it would block in, before the step
// that would deadlock it is let go.
constexpr auto kSettle = std::chrono::seconds(2);

// A one-shot gate a pool thread waits at until the test opens it.
class Gate {
public:
    Gate() : opened_(promise_.get_future().share()) {}
    void wait() const { opened_.wait(); }
    void open() {
        if (!open_.exchange(true)) promise_.set_value();
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_;
    std::atomic<bool> open_{false};
};

// Runs `call` on a thread of its own. When it has not returned within the
// hang limit, the thread and whatever it is stuck on are left alone (a
// deadlocked pool cannot be torn down) and false is returned.
class BoundedCall {
public:
    explicit BoundedCall(std::function<void()> call) {
        auto done = done_;
        std::thread([call = std::move(call), done] {
            call();
            done->store(true);
        }).detach();
    }
    bool returnedWithin(std::chrono::milliseconds limit) const {
        return waitUntil([done = done_] { return done->load(); }, limit);
    }
    bool returned() const { return done_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<decode_thread_pool> g_pool;
void* poolFactory(VRLVideoDecoder* owner) { return FFmpegVideoDecoderImplFactoryWithSpecifiedPool(owner, g_pool); }

std::shared_ptr<VRLVideoFrameContext> keyContext() {
    auto c = std::make_shared<VRLVideoFrameContext>();
    c->setFlag(VRLVideoFrameFlagIFrame);
    return c;
}

// A decoder on the pool closes its last context from a pool thread
// (decoder_stopped) while another thread is inside startAndPost: neither
// may wait for the other, and both tasks run.
TEST(DecodeThreadPool, DecoderStoppedOnAPoolThreadWhileAnotherThreadPosts) {
    auto pool = std::make_shared<decode_thread_pool>();
    auto first = boost::asio::make_strand(pool->io());
    auto second = boost::asio::make_strand(pool->io());
    Gate gate;
    std::atomic<bool> firstWaiting{false};
    std::atomic<bool> firstDone{false};
    std::atomic<bool> secondRan{false};
    pool->decoder_started();
    pool->startAndPost(first, [&] {
        // The last context closes: nothing counts the decoder any more while
        // this task still runs.
        pool->decoder_stopped();
        firstWaiting.store(true);
        gate.wait();
        // The next key frame opens a context again and fails at once.
        pool->decoder_started();
        pool->decoder_stopped();
        firstDone.store(true);
    });
    ASSERT_TRUE(waitUntil([&] { return firstWaiting.load(); }, kHangLimit));
    BoundedCall post([&] { pool->startAndPost(second, [&] { secondRan.store(true); }); });
    post.returnedWithin(kSettle);
    gate.open();
    const bool returned = post.returnedWithin(kHangLimit);
    EXPECT_TRUE(returned) << "startAndPost never returned";
    EXPECT_TRUE(waitUntil([&] { return firstDone.load() && secondRan.load(); }, kHangLimit))
        << "first done " << firstDone.load() << ", second ran " << secondRan.load();
    if (!returned || !firstDone.load()) {
        // Stuck for good: leave the pool to the stuck threads.
        new std::shared_ptr<decode_thread_pool>(std::move(pool));
        return;
    }
    // With no decoder and no task left the threads end.
    EXPECT_TRUE(waitUntil([&] { return pool->runningThreadsForTesting() == 0; }, kHangLimit)) << pool->runningThreadsForTesting();
    EXPECT_EQ(pool->decoders(), 0);
}

class DecoderOnItsOwnPool : public ::testing::Test {
protected:
    void SetUp() override {
        const int yuv420p = 0;
        setForceOutputPixelFormat(&yuv420p, 1);
        const std::string path = dir.file("s.264");
        ASSERT_TRUE(makeStream(path, "libx264", 160, 120, 6, 30));
        units = readAccessUnits(path);
        ASSERT_GE(units.size(), 6u);
        ASSERT_TRUE(units[0].key);
        pool = std::make_shared<decode_thread_pool>();
        g_pool = pool;
        dec = VRLVideoDecoder::init(&poolFactory);
        g_pool.reset();
        d = std::make_shared<RecordingDecoderDelegate>();
        dec->setDelegate(d);
    }
    void TearDown() override {
        for (auto& g : gates) g.open();
        if (stuck) {
            // A deadlocked decoder cannot be destroyed: leave it and its pool
            // to the threads stuck in them.
            new std::shared_ptr<VRLVideoDecoder>(std::move(dec));
            new std::shared_ptr<decode_thread_pool>(std::move(pool));
        }
    }
    void decode(size_t unit, bool key) {
        dec->decode(shared_const_buffer(units[unit].bytes),
                    key ? keyContext() : std::make_shared<VRLVideoFrameContext>());
    }

    TestDataDir dir;
    std::vector<AccessUnit> units;
    std::shared_ptr<decode_thread_pool> pool;
    std::shared_ptr<VRLVideoDecoder> dec;
    std::shared_ptr<RecordingDecoderDelegate> d;
    Gate gates[3];
    bool stuck = false;
};

// A peer's stream makes the decoder close its context (an invalidation, or
// the failure limit) while frames are still queued behind it, and a frame
// arriving then must still be taken: the caller is a member's render queue.
TEST_F(DecoderOnItsOwnPool, DecodeReturnsWhileQueuedTasksCloseAndReopenTheContext) {
    std::atomic<int> entered{0};
    d->onOutput = [&] {
        const int n = entered.fetch_add(1) + 1;
        if (n >= 2 && n <= 3) gates[n - 2].wait();
    };
    decode(0, true);
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 1; }, kHangLimit));
    ASSERT_EQ(pool->decoders(), 1);
    // The next picture's delivery holds the strand while three tasks queue
    // behind it: close, a key frame that opens a new context, close again.
    decode(1, false);
    ASSERT_TRUE(waitUntil([&] { return entered.load() == 2; }, kHangLimit));
    dec->invalidate();
    decode(0, true);
    dec->invalidate();
    gates[0].open();
    // The key frame delivers while the second close still waits.
    ASSERT_TRUE(waitUntil([&] { return entered.load() == 3; }, kHangLimit));
    BoundedCall next([&] { decode(2, false); });
    next.returnedWithin(kSettle);
    gates[1].open();
    stuck = !next.returnedWithin(kHangLimit);
    ASSERT_FALSE(stuck) << "decode() never returned";
    EXPECT_TRUE(waitUntil([&] { return dec->isLastFrameDecoded(); }, kHangLimit));
    EXPECT_EQ(d->outputs.load(), 3);
    EXPECT_EQ(pool->decoders(), 0);
    // Frames after the close wait for a key frame, which decodes as ever.
    decode(0, true);
    EXPECT_TRUE(waitUntil([&] { return d->outputs.load() == 4; }, kHangLimit));
}

// isLastFrameDecoded answers true only once no task of the decoder is queued
// or running: a caller that waits for it and then sends the next frame (or
// lets the decoder go) never finds work still queued.
TEST_F(DecoderOnItsOwnPool, LastFrameDecodedOnlyOnceNoTaskIsLeft) {
    std::atomic<int> entered{0};
    d->onOutput = [&] {
        const int n = entered.fetch_add(1) + 1;
        if (n <= 2) gates[n - 1].wait();
    };
    decode(0, true);
    for (size_t i = 1; i < 4; ++i) decode(i, false);
    EXPECT_FALSE(dec->isLastFrameDecoded());
    gates[0].open();
    ASSERT_TRUE(waitUntil([&] { return entered.load() == 2; }, kHangLimit));
    EXPECT_FALSE(dec->isLastFrameDecoded()) << "the second frame is being delivered, two more are queued";
    gates[1].open();
    ASSERT_TRUE(waitUntil([&] { return dec->isLastFrameDecoded(); }, kHangLimit));
    EXPECT_EQ(d->outputs.load(), 4);
}

}  // namespace
