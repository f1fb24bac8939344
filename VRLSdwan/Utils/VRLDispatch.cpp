/*
 * Runs queued functions one at a time per strand on a single io_context that a few threads share.
 * The constructor makes the context and two strands; init adds the main strand, a work guard and
 * the threads, while initSelf adds the main strand alone. Immediate, delayed and blocking calls
 * end up as handlers on a strand, so functions on one strand never overlap while different strands
 * may run in parallel. At destruction the guard is released first, then the queue gets a short
 * time to drain before the context stops and the threads are joined. Functions for the
 * application's main thread bypass the context and go to MainUIQueue.
 */
#include "VRLSdwan/Utils/VRLDispatch.h"

#include <chrono>
#include <exception>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "VRLSdwan/Utils/MainUIQueue.h"
#include "VRLSdwan/Utils/SigpipeCallScope.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace {

constexpr int64_t kSlowTimerTaskMs = 100;
constexpr auto kShutdownMarkerWait = std::chrono::milliseconds(300);
constexpr long kRestartPauseMs = 1;
// Reported in the slow-task line in place of the function object's size.
constexpr int kFunctionSizeTag = 48;

}  // namespace

VRLDispatch& VRLDispatch::sharedInst() {
    static VRLDispatch instance;
    return instance;
}

// The threads vector stays empty after initSelf alone; init fills it.
struct VRLDispatch::Pool {
    explicit Pool(boost::asio::io_context& io) : mainQ(boost::asio::make_strand(io)) {}
    VRLStrand mainQ;
    std::vector<VRLThread> threads;
};

VRLDispatch::VRLDispatch()
    : ioContext(std::make_shared<boost::asio::io_context>()),
      SerialQ(boost::asio::make_strand(*ioContext)),
      SharedQ(boost::asio::make_strand(*ioContext)) {}

// The guard object is shared with every pool thread, so dropping this pointer would not end the
// work it holds; release() does. It also clears the flag that threadMain reads, which keeps
// threads from re-entering run().
VRLDispatch::~VRLDispatch() {
    std::shared_ptr<WorkGuard> guard;
    {
        vrl::LockGuard lk(stateMutex_);
        guard = std::move(workGuard_);
    }
    if (guard) guard->release();
    guard.reset();
    if (pool()) {
        destroySelf();
        VRL_LOGI("VRLDispatch dtor");
    }
}

VRLDispatch::Pool* VRLDispatch::pool() const {
    vrl::LockGuard lk(stateMutex_);
    return pool_.get();
}

// Examples: 0 (unknown) gives 2, 6 gives 3, 14 gives 4, 16 gives 17 / 4 = 4 and 19 gives 20 / 4 =
// 5.
int VRLDispatch::defaultThreadCount(unsigned hw) {
    if (hw < 4) return 2;
    if (hw < 8) return 3;
    if (hw < 15) return 4;
    return static_cast<int>((hw + 1) / 4);
}

void VRLDispatch::init(int threadCount) {
    vrl::LockGuard lk(stateMutex_);
    // The work guard, not the pool, marks init as done: after initSelf the pool already exists,
    // and init must still add threads while keeping the same main strand.
    if (workGuard_) return;
    const int count = threadCount > 0 ? threadCount : defaultThreadCount(std::thread::hardware_concurrency());
    // Must exist before the first thread starts, since run() on a context without work returns at
    // once and leaves it stopped.
    workGuard_ = std::make_shared<WorkGuard>(ioContext->get_executor());
    if (!pool_) pool_ = std::make_unique<Pool>(*ioContext);
    for (int i = 0; i < count; ++i) {
        std::weak_ptr<boost::asio::io_context> io(ioContext);
        auto guard = workGuard_;
        // The body holds the context only weakly and the guard itself; the
        // tasks it runs hold what they use.
        pool_->threads.emplace_back(
            "CorbixDispatch_" + std::to_string(i), [i, io, guard] { threadMain(i, io, guard); },
            VRLThread::Uses::kOnlyWhatItHolds);
    }
}

void VRLDispatch::initSelf() {
    vrl::LockGuard lk(stateMutex_);
    if (!pool_) pool_ = std::make_unique<Pool>(*ioContext);
}

void VRLDispatch::threadMain(int index, std::weak_ptr<boost::asio::io_context> weakIo,
                             std::shared_ptr<WorkGuard> guard) {
    int restarts = 1;
    for (;;) {
        {
            auto io = weakIo.lock();
            if (!io) break;
            // A handler that throws ends run() but does not stop the context, so the loop enters
            // run() again and later handlers still get their turn.
            vrl::runGuarded([&io] { io->run(); },
                            [](const char* text) {
                                VRL_LOGW("io_context for dispatch throws exception. %s",
                                         text ? text : "non-standard exception");
                            });
        }
        VRLUtils::msleep(kRestartPauseMs);
        auto io = weakIo.lock();
        // Leave when the context is gone, the destructor has released the guard, or the context
        // was stopped; otherwise run() ended through an exception and is restarted.
        if (!io || !guard->holds.load(std::memory_order_acquire) || io->stopped()) break;
        VRL_LOGI("dispatch io restarted.%d,%d", index, restarts);
        ++restarts;
    }
    VRL_LOGI("Corbalith dispatch thread %d stopped", index);
}

// Posts a marker and waits up to 300 ms for a thread to reach it, giving handlers queued earlier a
// chance to start. The marker lives on this stack; joining the pool threads before returning keeps
// them from touching it afterwards.
void VRLDispatch::destroySelf() {
    std::promise<void> marker;
    std::future<void> done = marker.get_future();
    if (!done.valid()) VRL_LOGE("future should be valid");
    boost::asio::post(*ioContext, [&marker] { marker.set_value(); });
    const auto status = done.wait_for(kShutdownMarkerWait);
    VRL_LOGI("waiting res: %d", status == std::future_status::ready ? 0 : 1);
    // Handlers already running finish, but those still queued are not started by the pool.
    ioContext->stop();
    // Tasks still running may reach the pool until their threads are joined.
    for (auto& t : pool()->threads) t.join();
    // Declared before the lock so that it is destroyed after it: the pool is torn down with
    // stateMutex_ already free.
    std::unique_ptr<Pool> ended;
    vrl::LockGuard lk(stateMutex_);
    ended = std::move(pool_);
}

VRLStrand VRLDispatch::createQueue() { return boost::asio::make_strand(*ioContext); }

void VRLDispatch::runOnQueue(const VRLStrand& q, Fn fn) {
    // A strand runs the functions queued on it one after another in one
    // turn of its thread: each may be the application's, so each is a call
    // of its own for SIGPIPE.
    boost::asio::post(q, [fn = std::move(fn)] {
        const vrl::SigpipeCallScope sigpipe;
        fn();
    });
}

const char* VRLDispatch::queueName(const VRLStrand& q) const {
    if (q == SerialQ) return "SerialQ";
    if (q == SharedQ) return "SharedQ";
    const Pool* p = pool();
    if (p && q == p->mainQ) return "mainQ";
    return "unknown";
}

VRLTimerPtr VRLDispatch::scheduleOnQueue(const VRLStrand& q, Fn fn, unsigned long long ms) {
    auto timer = std::make_shared<vrl::SteadyTimer>(*ioContext);
    const auto now = vrl::KitClock::now();
    // A delay past the clock's last time point would overflow the addition below, so it is capped
    // at the milliseconds left.
    const auto maxLeft = std::chrono::duration_cast<std::chrono::milliseconds>(vrl::KitClock::time_point::max() - now);
    const auto delay = ms > static_cast<unsigned long long>(maxLeft.count()) ? maxLeft
                                                                              : std::chrono::milliseconds(ms);
    timer->expires_at(now + delay);
    // The handler holds the timer itself, which keeps it alive until it fires even when the caller
    // drops the handle.
    timer->async_wait(boost::asio::bind_executor(
        q, [timer, fn = std::move(fn), ms, q, this](const boost::system::error_code& ec) {
            // A cancelled wait arrives here with an error code, and fn is skipped.
            if (ec) {
                VRL_LOGI("scheduleOnQueue errcode: %d, %s,", ec.value(), ec.message().c_str());
                return;
            }
            // Only fn's own run time counts, not its wait for a turn on q; exactly 100 ms is not
            // yet logged.
            const int64_t before = vrl::KitClock::steadyMs();
            {
                const vrl::SigpipeCallScope sigpipe;
                fn();
            }
            const int64_t ran = vrl::KitClock::steadyMs() - before;
            if (ran > kSlowTimerTaskMs) {
                VRL_LOGI("after %lld delay, function (size:%d) runs %lld ms. q:%s", static_cast<long long>(ms),
                         kFunctionSizeTag, static_cast<long long>(ran), queueName(q));
            }
        }));
    return timer;
}

const VRLStrand& VRLDispatch::mainQ() const { return pool()->mainQ; }

size_t VRLDispatch::threadCount() const {
    const Pool* p = pool();
    return p ? p->threads.size() : 0;
}

void VRLDispatch::runAsyncOnMainQueue(Fn fn) {
    Pool* p = pool();
    if (!p) {
        VRL_LOGE("main queue used before init");
        return;
    }
    runOnQueue(p->mainQ, std::move(fn));
}

void VRLDispatch::scheduleOnMainQueue(Fn fn, unsigned long long ms) {
    Pool* p = pool();
    if (!p) {
        VRL_LOGE("main queue used before init");
        return;
    }
    scheduleOnQueue(p->mainQ, std::move(fn), ms);
}

std::future<void> VRLDispatch::postToMainQueueWithFuture(Fn fn) {
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> result = promise->get_future();
    Pool* p = pool();
    if (!p) {
        // Nothing would ever run the task: the caller gets a broken promise.
        VRL_LOGE("main queue used before init");
        return result;
    }
    runOnQueue(p->mainQ, [promise, fn = std::move(fn)]() mutable {
        // A throwing fn abandons the promise, so the waiter sees broken_promise.
        auto keep = std::move(promise);
        fn();
        keep->set_value();
    });
    return result;
}

void VRLDispatch::runOnMainQueue(Fn fn) {
    const Pool* p = pool();
    if (p && p->mainQ.running_in_this_thread()) {
        // Waiting here would wait for ourselves forever.
        VRL_LOGE("runOnMainQueue called from mainQ; running the function inline");
        fn();
        return;
    }
    // get() throws std::future_error (broken promise) when there is no pool or fn threw; fn's own
    // exception goes to threadMain's log instead.
    postToMainQueueWithFuture(std::move(fn)).get();
}

void VRLDispatch::scheduleOnMainUIQueue(Fn fn, unsigned long long ms) {
    MainUIQueue::instance().post(std::move(fn), ms);
}

size_t VRLDispatch::pumpMainUIQueue() { return MainUIQueue::instance().pump(); }

void VRLDispatch::runMainUIQueue() { MainUIQueue::instance().run(); }

void VRLDispatch::stopMainUIQueue() { MainUIQueue::instance().stop(); }

// SharedQ exists from construction, so functions posted before init wait in the context until
// threads run it.
void _post_to_normal_q_helper(std::function<void()> fn) {
    VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, std::move(fn));
}
