// Tests of the task pool: FIFO order, draining after bodies end, and contention with nested submissions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "base/timer.h"

namespace korva {

namespace {

TEST(DriverThreadCoop, FifoOrderWithoutThreads) {
    thread_coop pool;
    std::string order;
    std::vector<std::future<void>> fs;
    for (char c : std::string("abcde")) fs.push_back(pool.submit([&order, c] { order += c; }));
    thread_coop::Task t;
    EXPECT_TRUE(pool.pop(t, false));
    (*t)();
    pool.waitAll(fs.begin(), fs.end());
    EXPECT_EQ(order, "abcde");
    // Nothing is running: a waiting pop returns at once.
    EXPECT_FALSE(pool.pop(t, true));
}

TEST(DriverThreadCoop, QueuedTasksAreReleasedUnrunWithThePool) {
    std::future<void> f;
    bool ran = false;
    {
        thread_coop pool;
        f = pool.submit([&ran] { ran = true; });
    }
    EXPECT_FALSE(ran);
    try {
        f.get();
        FAIL() << "expected a broken promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(DriverThreadCoop, BodiesThatEndServeTheQueue) {
    thread_coop pool(getTimer("thread_coop_test_idle"));
    std::atomic<int> done{0};
    std::vector<std::future<void>> fs;
    std::mutex fsLock;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // One body submits tasks and ends without waiting; another stays busy until released.
    pool.spawn([&] {
        for (int i = 0; i < 200; ++i) {
            auto f = pool.submit([&done] { done++; });
            std::lock_guard<std::mutex> g(fsLock);
            fs.push_back(std::move(f));
        }
    });
    pool.spawn([gate] { gate.wait(); });
    while (done.load() < 200) std::this_thread::yield();
    release.set_value();
    pool.joinAll();  // the last body to end wakes the waiting threads, which leave
    EXPECT_EQ(done.load(), 200);
    for (auto& f : fs) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(DriverThreadCoop, IdleThreadIsOneWaitingBeyondTheQueuedTasks) {
    thread_coop pool;
    EXPECT_FALSE(pool.hasIdleThread());  // no thread at all
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    pool.spawn([gate] { gate.wait(); });  // a body still running keeps the other thread waiting for tasks
    pool.spawn([] {});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pool.hasIdleThread() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_TRUE(pool.hasIdleThread());
    // A queued task claims the waiting thread at once, and the thread stays busy while it runs.
    std::promise<void> started;
    std::future<void> f = pool.submit([&started, gate] {
        started.set_value();
        gate.wait();
    });
    EXPECT_FALSE(pool.hasIdleThread());
    started.get_future().wait();
    EXPECT_FALSE(pool.hasIdleThread());
    release.set_value();
    pool.joinAll();
    f.get();
}

TEST(DriverThreadCoop, ContentionManyTasksSeveralWaiters) {
    thread_coop pool;
    constexpr int kThreads = 6, kTasks = 3000;
    std::atomic<long> sum{0};
    std::atomic<int> errors{0};
    for (int w = 0; w < kThreads; ++w) {
        pool.spawn([&pool, &sum, &errors] {
            std::vector<std::future<void>> fs;
            for (int i = 0; i < kTasks; ++i) fs.push_back(pool.submit([&sum, i] { sum += i; }));
            pool.waitAll(fs.begin(), fs.end());
            for (auto& f : fs)
                if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) errors++;
        });
    }
    pool.joinAll();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(sum.load(), long(kThreads) * kTasks * (kTasks - 1) / 2);
}

// A task that fans out into children and waits for them; leaves add one.
void fanOut(thread_coop& pool, int depth, std::atomic<int>& leaves) {
    if (depth == 0) {
        leaves++;
        return;
    }
    std::vector<std::future<void>> fs;
    for (int i = 0; i < 4; ++i) fs.push_back(pool.submit([&pool, depth, &leaves] { fanOut(pool, depth - 1, leaves); }));
    pool.waitAll(fs.begin(), fs.end());
    for (auto& f : fs) f.get();
}

TEST(DriverThreadCoop, TasksThatSubmitTasks) {
    thread_coop pool;
    std::atomic<int> leaves{0};
    constexpr int kThreads = 4;
    for (int w = 0; w < kThreads; ++w) pool.spawn([&pool, &leaves] { fanOut(pool, 5, leaves); });
    pool.joinAll();
    EXPECT_EQ(leaves.load(), kThreads * 1024);
}

TEST(DriverThreadCoop, TaskExceptionReachesItsFuture) {
    thread_coop pool;
    auto f = pool.submit([] { throw std::runtime_error("task failed"); });
    std::vector<std::future<void>> fs;
    fs.push_back(std::move(f));
    pool.waitAll(fs.begin(), fs.end());
    EXPECT_THROW(fs[0].get(), std::runtime_error);
}

}  // namespace

// Bodies may ask for the thread count while the main thread is still starting the others (a
// walker's first step hands the pool to a writer at once): the count never goes down and ends
// at the number of threads started.
TEST(DriverThreadCoop, ThreadCountWhileThreadsAreStarting) {
    thread_coop pool;
    constexpr size_t kThreads = 40;
    std::atomic<bool> ok{true};
    for (size_t i = 0; i < kThreads; ++i)
        pool.spawn([&pool, &ok] {
            size_t last = 0;
            for (int k = 0; k < 200; ++k) {
                size_t n = pool.threadCount();
                if (n < last || n > kThreads) ok = false;
                last = n;
            }
        });
    EXPECT_EQ(pool.threadCount(), kThreads);
    pool.joinAll();
    EXPECT_TRUE(ok.load());
}

}  // namespace korva
