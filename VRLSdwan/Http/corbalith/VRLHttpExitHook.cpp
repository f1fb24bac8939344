#include "VRLSdwan/Http/corbalith/VRLHttpExitHook.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

constexpr std::chrono::milliseconds VRLHttpExitHook::kExitWait;

namespace {

// Set when the hook runs; constant-initialised and trivially destroyed, so it
// can be read at any point of the exit without making the registry.
std::atomic<bool>& exitingFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The watched queues. Immortal, so a pool made or destroyed during exit
// never meets a destroyed registry.
class Registry {
public:
    static Registry& instance() {
        static Registry* r = [] {
            auto* made = new Registry();
            abortFd();
            // The TLS library registers its exit clean-up on its first
            // initialisation; doing that now puts this hook after it, and
            // exit hooks run last-registered first.
            OPENSSL_init_ssl(0, nullptr);
            std::atexit([] { Registry::instance().endAll(); });
            return made;
        }();
        return *r;
    }

    void add(const std::shared_ptr<VRLHttpExitHook::Queue>& queue) {
        vrl::LockGuard lk(mutex_);
        // Entries of destroyed pools go whenever a new pool comes.
        queues_.remove_if([](const std::weak_ptr<VRLHttpExitHook::Queue>& q) { return q.expired(); });
        queues_.push_back(queue);
    }

    void endAll() {
        exitingFlag().store(true);
        const uint64_t one = 1;
        if (abortFd() >= 0 && write(abortFd(), &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
            VRL_LOGE("http exit: cannot wake the requests in flight");
        }
        std::vector<std::shared_ptr<VRLHttpExitHook::Queue>> live;
        {
            vrl::LockGuard lk(mutex_);
            for (auto& q : queues_) {
                if (auto s = q.lock()) live.push_back(std::move(s));
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + VRLHttpExitHook::kExitWait;
        for (auto& q : live) {
            const auto now = std::chrono::steady_clock::now();
            const auto room = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                             : std::chrono::milliseconds(0);
            if (!q->stopAndJoin(room)) VRL_LOGE("http exit: a worker pool still runs a task; the process ends with it");
        }
    }

    static int abortFd() {
        static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd;
    }

private:
    vrl::Mutex mutex_;
    std::list<std::weak_ptr<VRLHttpExitHook::Queue>> queues_ VRL_GUARDED_BY(mutex_);
};

}  // namespace

void VRLHttpExitHook::Queue::run() {
    {
        vrl::LockGuard lk(mutex_);
        ++running_;
    }
    struct Leave {
        Queue& q;
        ~Leave() {
            {
                vrl::LockGuard lk(q.mutex_);
                --q.running_;
            }
            q.left_.notify_all();
        }
    } leave{*this};
    io.run();
}

void VRLHttpExitHook::Queue::hold(std::vector<VRLThread> threads) {
    vrl::LockGuard lk(mutex_);
    for (auto& t : threads) threads_.push_back(std::move(t));
}

std::vector<VRLThread> VRLHttpExitHook::Queue::take() {
    vrl::LockGuard lk(mutex_);
    return std::move(threads_);
}

bool VRLHttpExitHook::Queue::stopAndJoin(std::chrono::milliseconds limit) {
    io.stop();
    bool idle = false;
    {
        vrl::UniqueLock lk(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running_ != 0 && left_.wait_until(lk, deadline) != std::cv_status::timeout) {
        }
        idle = running_ == 0;
    }
    // Threads still inside a task go to the thread reaper.
    for (auto& t : take()) t.join(idle ? VRLThread::kDefaultJoinWait : std::chrono::milliseconds(0));
    return idle;
}

void VRLHttpExitHook::watch(const std::shared_ptr<Queue>& queue) { Registry::instance().add(queue); }

int VRLHttpExitHook::abortFd() { return Registry::abortFd(); }

bool VRLHttpExitHook::exiting() { return exitingFlag().load(); }
