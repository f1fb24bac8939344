#include "OXKit/ffmpeg_native/DecodeThreadPool.h"

#include <chrono>
#include <string>
#include <thread>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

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

decode_thread_pool::decode_thread_pool() : m_io(std::make_shared<boost::asio::io_context>()) {}

decode_thread_pool::~decode_thread_pool() {
    std::vector<VRLThread> threads;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        if (m_work) m_work->reset();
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
    if (m_started.load()) return;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        if (m_started.load()) return;
        // Threads of the previous run must have left the loop before it is
        // restarted: restarting a loop that still runs is undefined.
        for (auto& t : m_threads) t.join(std::chrono::hours(1));
        m_threads.clear();
        m_io->restart();
        const int n = threadCountFor(std::thread::hardware_concurrency());
        m_work = std::make_unique<WorkGuard>(m_io->get_executor());
        auto io = m_io;
        for (int i = 0; i < n; ++i) {
            m_threads.emplace_back("CorbixDecoderPl_" + std::to_string(i), [io, i] {
                for (;;) {
                    try {
                        io->run();
                        break;
                    } catch (const std::exception& e) {
                        VRL_LOGW("io_context for video decoder throws exception. %s", e.what());
                    }
                }
                VRL_LOGI("decoder pool thread %d finished.", i);
            });
        }
        m_started.store(true);
    }
}

void decode_thread_pool::decoder_started() { m_decoders.fetch_add(1); }

void decode_thread_pool::decoder_stopped() {
    if (m_decoders.fetch_sub(1) - 1 > 0) return;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        m_started.store(false);
        if (!m_work) {
            VRL_LOGE("should not happen: work_gurad for decoder pool is nullptr");
            return;
        }
        m_work->reset();
        m_work.reset();
    }
}

int decode_thread_pool::runningThreads() const {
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
