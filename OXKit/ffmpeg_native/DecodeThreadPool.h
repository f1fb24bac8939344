#pragma once
// The decode threads every video decoder of the process shares. Each decoder
// runs its tasks on a strand of this pool, so one member's frames decode in
// order while different members decode in parallel. Threads start with the
// first task and end once the last decoder holding a codec context closes it.

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLThread.h"

class decode_thread_pool {
public:
    decode_thread_pool();
    virtual ~decode_thread_pool();
    decode_thread_pool(const decode_thread_pool&) = delete;
    decode_thread_pool& operator=(const decode_thread_pool&) = delete;

    virtual void make_sure_pool_start();
    virtual void decoder_stopped();
    virtual void decoder_started();

    boost::asio::io_context& io() { return *m_io; }
    // Starts the threads when needed and posts `fn` to `strand` in one step,
    // so that the last decoder leaving cannot let the threads end between
    // the start check and the post.
    template <typename Strand, typename Fn>
    void startAndPost(Strand& strand, Fn&& fn) {
        for (NLock lk(m_mutex); lk; lk.setUnlock()) {
            make_sure_pool_start();
            boost::asio::post(strand, std::forward<Fn>(fn));
        }
    }
    // Threads for a machine with `cores` cores.
    static int threadCountFor(unsigned cores);
    int decoders() const { return m_decoders.load(); }
    // Threads that have not yet returned from the loop.
    int runningThreads() const;

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::shared_ptr<boost::asio::io_context> m_io;
    std::unique_ptr<WorkGuard> m_work;
    std::atomic<bool> m_started{false};
    mutable VRLRecursiveMutex m_mutex;
    std::atomic<int32_t> m_decoders{0};
    std::vector<VRLThread> m_threads;
};

// The process-wide pool of the default decoder factory. Every decoder holds
// a share of it: one destroyed late (from a queue that the owner does not
// wait for, or while the process exits) still finds its pool, and the pool
// joins its threads once the last holder lets go.
std::shared_ptr<decode_thread_pool> def_decode_pool_shared();
decode_thread_pool& def_decode_pool();
