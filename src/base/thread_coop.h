// The run's threads and their shared FIFO of sub-tasks; the threads themselves run the queued tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korva::inline base {

struct TimerStats;

class thread_coop {
public:
    using Task = std::shared_ptr<std::packaged_task<void()>>;

    // idle: the timer charged with time spent waiting for tasks (may be null).
    explicit thread_coop(TimerStats* idle = nullptr);
    // Releases queued tasks unrun; terminates the process if a thread is still joinable.
    ~thread_coop();
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Starts a thread whose body is fn; after the body ends the thread serves the queue
    // until every thread's body has ended and the queue is empty.
    void spawn(std::function<void()> fn);

    // Queues fn (FIFO) and returns its future.
    std::future<void> submit(std::function<void()> fn);

    // Takes the first queued task. Without wait, or once no body is running, returns false
    // at once when the queue is empty; with wait, blocks while bodies still run.
    bool pop(Task& out, bool wait);

    // Runs queued tasks until the queue is empty, then blocks on each future in turn
    // (running newly queued tasks before each). Results are not collected.
    template <class It>
    void waitAll(It first, It last) {
        for (; first != last; ++first) {
            runQueued();
            first->wait();
        }
    }

    // Runs queued tasks without waiting until the queue is empty (walkers between steps).
    void runQueued();

    // True when more threads wait for tasks than there are tasks queued: a task queued now starts
    // at once elsewhere. Callers with work of their own to do use it to hand out only what idle
    // threads take.
    bool hasIdleThread();

    // Joins every thread in start order.
    void joinAll();

    // Threads started so far; threads may ask while the main thread is still starting others.
    size_t threadCount() const { return spawned_.load(std::memory_order_acquire); }

private:
    void run(std::function<void()> fn);

    std::vector<std::thread> threads_;
    std::atomic<size_t> spawned_{0};
    int running_ = 0;
    size_t waiting_ = 0;  // threads blocked in pop for a task
    std::deque<Task> queue_;
    std::mutex lock_;
    std::condition_variable signal_;
    TimerStats* idle_;
};

}  // namespace korva::inline base
