#pragma once
// The decode threads every video decoder of the process shares. Each decoder
// runs its tasks on a strand of this pool, so one member's frames decode in
// order while different members decode in parallel. Threads start with the
// first task and end once no decoder holds a codec context and no task is
// queued or running.
//
// The pool's loop never runs out of work while the pool lives, so it never
// stops on its own and is never restarted: a thread told to end leaves after
// the task it runs, and threads still leaving when work comes back simply
// stay. Nothing waits for a pool thread while holding the pool's lock, and a
// pool thread never needs to wait for a caller.

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>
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

    // Makes sure the pool's threads run (adds the missing ones).
    virtual void make_sure_pool_start();
    // A decoder stopped / started holding a codec context.
    virtual void decoder_stopped();
    virtual void decoder_started();

    boost::asio::io_context& io() { return *m_io; }

    // Posts `task` to `strand` and counts it from now until it has run, so
    // the threads stay while it waits; starts them when needed. `after`
    // runs once the pool no longer counts the task: it may let the pool's
    // last holder go.
    template <typename Strand, typename Task, typename After>
    void startAndPost(Strand& strand, Task&& task, After&& after) {
        task_queued();
        auto run = [this, task = std::forward<Task>(task), after = std::forward<After>(after)]() mutable {
            const TaskEnd<typename std::decay<After>::type> end{this, &after};
            task();
        };
        boost::asio::post(strand, std::move(run));
    }
    template <typename Strand, typename Task>
    void startAndPost(Strand& strand, Task&& task) {
        startAndPost(strand, std::forward<Task>(task), [] {});
    }

    // Threads for a machine with `cores` cores.
    static int threadCountFor(unsigned cores);
    // Decoders holding a codec context.
    int decoders() const { return m_decoders.load(); }
    // Threads that have not yet returned.
    int runningThreadsForTesting() const;

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    struct Crew;

    // Ends the count of a task even when the task throws, then runs its `after`.
    template <typename After>
    struct TaskEnd {
        decode_thread_pool* pool;
        After* after;
        ~TaskEnd() {
            pool->task_finished();
            (*after)();
        }
    };

    void task_queued();
    void task_finished();
    // Starts the missing threads; threads that have ended go to `ended`, to
    // be joined once the lock is released.
    void startLocked(std::vector<VRLThread>& ended) VRL_REQUIRES(m_mutex);
    // Tells the threads to end when nothing holds the pool any more.
    void endWhenUnheld() VRL_REQUIRES(m_mutex);

    const std::shared_ptr<boost::asio::io_context> m_io;
    // Shared with the threads, which may outlive the pool (see ~).
    const std::shared_ptr<Crew> m_crew;
    mutable vrl::RecursiveMutex m_mutex;
    std::unique_ptr<WorkGuard> m_work VRL_GUARDED_BY(m_mutex);
    bool m_started VRL_GUARDED_BY(m_mutex) = false;
    std::atomic<int32_t> m_decoders{0};
    int32_t m_tasks VRL_GUARDED_BY(m_mutex) = 0;
    std::vector<VRLThread> m_threads VRL_GUARDED_BY(m_mutex);
};

// The process-wide pool of the default decoder factory. Every decoder holds
// a share of it: one destroyed late (from a queue that the owner does not
// wait for, or while the process exits) still finds its pool, and the pool
// joins its threads once the last holder lets go.
std::shared_ptr<decode_thread_pool> def_decode_pool_shared();
decode_thread_pool& def_decode_pool();
