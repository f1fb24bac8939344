// Task queues on the dispatch pool: order, the current queue, dropped delayed
// work, ownership of tasks, and posting from many threads while queues end.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VRLExternal/webrtc/api/task_queue/task_queue_factory.h"
#include "VRLExternal/webrtc/rtc_base/event.h"
#include "VRLExternal/webrtc/rtc_base/task_queue.h"
#include "VRLExternal/webrtc/rtc_base/task_queue_gcd.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace {

using webrtc::QueuedTask;
using webrtc::TaskQueueBase;
using webrtc::TaskQueueFactory;
using webrtc::ToQueuedTask;

// Counts its own destruction; Run answers `deleteAfterRun`.
struct TrackedTask : QueuedTask {
    // Both counters belong to the test and must outlive the task, because the destructor still
    // writes to one of them.
    TrackedTask(std::atomic<int>* runs, std::atomic<int>* destroyed, bool deleteAfterRun)
        : runs_(runs), destroyed_(destroyed), deleteAfterRun_(deleteAfterRun) {}
    ~TrackedTask() override { ++*destroyed_; }
    bool Run() override {
        ++*runs_;
        // True hands the task back to the queue for deletion; false means the queue must let go of
        // it without deleting it.
        return deleteAfterRun_;
    }
    std::atomic<int>* runs_;
    std::atomic<int>* destroyed_;
    bool deleteAfterRun_;
};

class TaskQueueGcdTest : public ::testing::Test {
protected:
    std::unique_ptr<rtc::TaskQueue> make(const char* name) {
        return std::make_unique<rtc::TaskQueue>(factory_->CreateTaskQueue(name, TaskQueueFactory::Priority::NORMAL));
    }
    std::unique_ptr<TaskQueueFactory> factory_ = webrtc::CreateDefaultTaskQueueFactory();
};

TEST_F(TaskQueueGcdTest, TasksRunInPostingOrderOneAtATimeWithTheQueueCurrent) {
    auto queue = make("order");
    constexpr int kTasks = 200;
    // A plain vector without a lock is enough here: the tasks run one at a time, and the test
    // thread reads it only after the event is set.
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> notCurrent{0};
    rtc::Event done;
    for (int i = 0; i < kTasks; ++i) {
        queue->PostTask(ToQueuedTask([&, i] {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // task is still between its add and its sub.
            if (inside.fetch_add(1) != 0) overlap = true;
            if (!queue->IsCurrent()) ++notCurrent;
            seen.push_back(i);
            inside.fetch_sub(1);
            // Only the last index signals, so the wait covers all 200 tasks as long as posting
            // order holds.
            if (i == kTasks - 1) done.Set();
        }));
    }
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_FALSE(overlap);
    EXPECT_EQ(notCurrent, 0);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[i], i);
    // The test thread is not running a task, so it has no current queue, even while the queue
    // object is still alive.
    EXPECT_EQ(TaskQueueBase::Current(), nullptr);
    EXPECT_FALSE(queue->IsCurrent());
}

TEST_F(TaskQueueGcdTest, ATaskThatKeepsItsLifetimeIsNotDeleted) {
    auto queue = make("ownership");
    std::atomic<int> runs{0}, destroyed{0};
    // The raw pointer is kept because Run answers false: the queue gives up ownership after the
    // run, and the test has to delete the task itself.
    auto* kept = new TrackedTask(&runs, &destroyed, false);
    queue->PostTask(std::unique_ptr<QueuedTask>(kept));
    queue->PostTask(std::make_unique<TrackedTask>(&runs, &destroyed, true));
    // The third task acts as a barrier. By the time it runs, the queue has finished with both
    // tracked tasks, so the counters can be checked without polling.
    rtc::Event done;
    queue->PostTask(ToQueuedTask([&] { done.Set(); }));
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(destroyed, 1);  // only the one that answered true
    delete kept;
    EXPECT_EQ(destroyed, 2);
}

TEST_F(TaskQueueGcdTest, DelayedTaskOfADeletedQueueNeverRunsAndIsFreed) {
    // With the clock under manual control the 1000 ms delay cannot elapse on its own, so a freed
    // task can only be the result of deleting the queue.
    vrl::ScopedManualClock clock;
    std::atomic<int> runs{0}, destroyed{0};
    auto queue = make("delayed");
    queue->PostDelayedTask(std::make_unique<TrackedTask>(&runs, &destroyed, true), 1000);
    queue.reset();  // Delete cancels the wait; the task is freed without kit time moving
    // The task may be freed on another thread after reset returns, so the test polls. The limit
    // uses steady_clock because kit time stands still here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (destroyed == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(destroyed, 1);
    // Moves kit time past the original 1000 ms due time, to show that the cancelled task does not
    // come back.
    vrl::KitClock::advanceMsForTesting(2000);
    EXPECT_EQ(runs, 0);
}

TEST_F(TaskQueueGcdTest, DelayedTaskRunsOnKitTime) {
    vrl::ScopedManualClock clock;
    auto queue = make("kit-time");
    rtc::Event ran;
    queue->PostDelayedTask(ToQueuedTask([&] { ran.Set(); }), 500);
    EXPECT_FALSE(ran.Wait(20));  // kit time has not moved
    vrl::KitClock::advanceMsForTesting(500);
    EXPECT_TRUE(ran.Wait(5000));
}

TEST_F(TaskQueueGcdTest, DeleteWaitsForTheRunningTaskAndFreesEveryQueuedOne) {
    auto queue = make("delete");
    // Waiting for this event before the reset guarantees that the first task is in the middle of
    // its run when the queue is deleted.
    rtc::Event started;
    rtc::Event release;
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0}, destroyed{0};
    queue->PostTask(ToQueuedTask([&] {
        started.Set();
        release.Wait(5000);
        finished = true;
    }));
    for (int i = 0; i < 10; ++i) queue->PostTask(std::make_unique<TrackedTask>(&runs, &destroyed, true));
    ASSERT_TRUE(started.Wait(5000));
    // The release comes from another thread because reset blocks this one until the running task
    // ends. It may be set before or after the reset begins; the expected result is the same.
    std::thread releaser([&] { release.Set(); });
    queue.reset();
    // Checked straight after reset with no polling, since the deletion itself has to wait for the
    // running task.
    EXPECT_TRUE(finished);
    releaser.join();
    // Whether a queued task came up before Delete or was dropped after it,
    // each is freed once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (destroyed < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(destroyed, 10);
    // How many queued tasks ran before the deletion depends on timing, so any number from 0 to 10
    // is accepted.
    EXPECT_LE(runs, 10);
}

TEST_F(TaskQueueGcdTest, StressManyPostersWhileQueuesComeAndGo) {
    constexpr int kRounds = 20;
    constexpr int kPosters = 4;
    constexpr int kPostsEach = 200;
    // The counters span all rounds, so tasks of an earlier queue may still be freed while a later
    // round is posting.
    std::atomic<int> runs{0}, destroyed{0};
    int posted = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto queue = make("stress");
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                for (int i = 0; i < kPostsEach; ++i) {
                    if (i % 3 == 0) {
                        // Indexes 0, 3, ... 198 make 67 of each poster's 200 tasks delayed, by 0
                        // ms for even posters and 1 ms for odd ones, so some may still be waiting
                        // when the queue goes.
                        queue->PostDelayedTask(std::make_unique<TrackedTask>(&runs, &destroyed, true), p % 2);
                    } else {
                        queue->PostTask(std::make_unique<TrackedTask>(&runs, &destroyed, true));
                    }
                }
            });
        }
        // The posters use the queue through a reference, so they must all end before reset
        // destroys it.
        for (auto& t : posters) t.join();
        // Each round adds 4 x 200 = 800 tasks, 16000 over the 20 rounds.
        posted += kPosters * kPostsEach;
        queue.reset();
    }
    // Every task is freed exactly once, run or not; the last frees may still be
    // on their way through the pool.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (destroyed < posted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(destroyed, posted);
    EXPECT_LE(runs, posted);
}

}  // namespace
