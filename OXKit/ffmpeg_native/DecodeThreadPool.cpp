#include "OXKit/ffmpeg_native/DecodeThreadPool.h"

#include <string>
#include <system_error>
#include <thread>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {
constexpr int kMinThreads = 2;
constexpr unsigned kThreeCores = 3;
constexpr unsigned kFourCores = 4;
constexpr unsigned kEightCores = 8;
constexpr unsigned kManyCores = 24;
constexpr int kMidThreads = 4;
constexpr int kBigThreads = 5;
constexpr unsigned kManyCoresDivisor = 4;
}  // namespace

// What the threads share with the pool: whether they are to end, and how
// many of them still run. A thread holds it (and the loop) for its whole
// life, so it never touches the pool itself.
struct decode_thread_pool::Crew {
    vrl::Mutex mutex;
    bool ending VRL_GUARDED_BY(mutex) = false;
    int alive VRL_GUARDED_BY(mutex) = 0;

    // Called by a thread after each task: true when it is to end, and from
    // then on it no longer counts.
    bool leaves() {
        vrl::LockGuard lk(mutex);
        if (!ending) return false;
        --alive;
        return true;
    }
    // A thread that leaves because the loop stopped (the pool is going away).
    void left() {
        vrl::LockGuard lk(mutex);
        --alive;
    }
    // Keeps the threads that still run and answers how many must be added
    // to make `wanted`.
    int rejoin(int wanted) {
        vrl::LockGuard lk(mutex);
        ending = false;
        const int missing = wanted > alive ? wanted - alive : 0;
        alive += missing;
        return missing;
    }
    // Tells every thread to end after its task; answers how many there are.
    int end() {
        vrl::LockGuard lk(mutex);
        ending = true;
        return alive;
    }
};

decode_thread_pool::decode_thread_pool()
    : m_io(std::make_shared<boost::asio::io_context>()),
      m_crew(std::make_shared<Crew>()),
      m_work(std::make_unique<WorkGuard>(m_io->get_executor())) {}

decode_thread_pool::~decode_thread_pool() {
    std::vector<VRLThread> threads;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        m_work.reset();
        m_io->stop();
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
}

int decode_thread_pool::threadCountFor(unsigned n) {
    if (n <= 2) return kMinThreads;
    if (n == kThreeCores) return static_cast<int>(kThreeCores);
    if (n >= kFourCores && n < kEightCores) return kMidThreads;
    if (n <= kManyCores) return kBigThreads;
    return static_cast<int>(n / kManyCoresDivisor);
}

void decode_thread_pool::make_sure_pool_start() {
    std::vector<VRLThread> ended;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) startLocked(ended);
}

void decode_thread_pool::startLocked(std::vector<VRLThread>& ended) {
    if (m_started) return;
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->finished()) {
            ended.push_back(std::move(*it));
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
    const int missing = m_crew->rejoin(threadCountFor(std::thread::hardware_concurrency()));
    auto io = m_io;
    auto crew = m_crew;
    for (int n = 0; n < missing; ++n) {
        const int i = static_cast<int>(m_threads.size());
        try {
            m_threads.emplace_back("CorbixDecoderPl_" + std::to_string(i), [io, crew, i] {
                for (;;) {
                    try {
                        // The pool's own work guard keeps the loop from
                        // running out of work: no task leaves it at 0 only
                        // when the loop was stopped.
                        if (io->run_one() == 0) {
                            crew->left();
                            break;
                        }
                    } catch (const std::exception& e) {
                        VRL_LOGW("io_context for video decoder throws exception. %s", e.what());
                    }
                    if (crew->leaves()) break;
                }
                VRL_LOGI("decoder pool thread %d finished.", i);
            });
        } catch (const std::system_error& e) {
            crew->left();
            VRL_LOGE("cannot start decoder pool thread %d: %s", i, e.what());
        }
    }
    m_started = true;
}

void decode_thread_pool::endWhenUnheld() {
    if (!m_started || m_tasks > 0 || m_decoders.load() > 0) return;
    m_started = false;
    // Each thread is woken once; one that finds no wake-up left has just
    // run a task and sees the end on its own.
    const int alive = m_crew->end();
    for (int i = 0; i < alive; ++i) boost::asio::post(*m_io, [] {});
}

void decode_thread_pool::decoder_started() {
    for (NLock lk(m_mutex); lk; lk.setUnlock()) m_decoders.fetch_add(1);
}

void decode_thread_pool::decoder_stopped() {
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        if (m_decoders.load() <= 0) {
            VRL_LOGE("should not happen: decoder pool stops a decoder it does not count");
            return;
        }
        m_decoders.fetch_sub(1);
        endWhenUnheld();
    }
}

void decode_thread_pool::task_queued() {
    std::vector<VRLThread> ended;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        ++m_tasks;
        startLocked(ended);
    }
}

void decode_thread_pool::task_finished() {
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        --m_tasks;
        endWhenUnheld();
    }
}

int decode_thread_pool::runningThreadsForTesting() const {
    int n = 0;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        for (const auto& t : m_threads) n += t.joinable() && !t.finished() ? 1 : 0;
    }
    return n;
}

std::shared_ptr<decode_thread_pool> def_decode_pool_shared() {
    static const std::shared_ptr<decode_thread_pool> pool = std::make_shared<decode_thread_pool>();
    return pool;
}

decode_thread_pool& def_decode_pool() { return *def_decode_pool_shared(); }
