// Task pool of the run: FIFO tasks executed by the run's own threads while they wait or after their bodies end.
#include "base/thread_coop.h"

#include <exception>

#include "base/timer.h"

namespace korva::inline base {

// Runs the bodies given to spawn on their own threads, and lets those threads work off a shared
// FIFO of tasks once their bodies end. running_ counts unfinished bodies and decides whether a
// waiting pop may still block. lock_ guards the queue and both counts, while tasks run outside it.
// joinAll has to come before destruction.
thread_coop::thread_coop(TimerStats* idle) : idle_(idle) {}

thread_coop::~thread_coop() {
    queue_.clear();  // packaged tasks released unrun: their futures report broken_promise
    for (auto& t : threads_)
        if (t.joinable()) std::terminate();
}

void thread_coop::spawn(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Counted before the thread exists, so that threads already serving the queue do not see
        // zero and leave while this one starts.
        ++running_;
    }
    threads_.emplace_back([this, fn = std::move(fn)]() mutable { run(std::move(fn)); });
    spawned_.fetch_add(1, std::memory_order_release);
}

void thread_coop::run(std::function<void()> fn) {
    fn();
    {
        std::lock_guard<std::mutex> g(lock_);
        // The last body to end wakes every waiter; otherwise they would sleep on with nobody left
        // to queue work.
        if (--running_ <= 0) signal_.notify_all();
    }
    Task task;
    while (pop(task, true)) {
        (*task)();
        // Frees the task and what it captured before the next pop, which may block for long.
        task.reset();
    }
}

bool thread_coop::pop(Task& out, bool wait) {
    std::unique_lock<std::mutex> g(lock_);
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    if (!wait || running_ <= 0) return false;
    while (running_ > 0) {
        ++waiting_;
        {
            ScopedTimer t(idle_);
            signal_.wait(g);
        }
        --waiting_;
        // A wake-up promises nothing, as another thread may have taken the task. The queue is
        // checked before running_, so a task queued by the last body is still taken.
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return true;
        }
    }
    return false;
}

std::future<void> thread_coop::submit(std::function<void()> fn) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
    std::future<void> f = task->get_future();
    std::lock_guard<std::mutex> g(lock_);
    // Threads wait only while the queue is empty, so the first task must wake them all; for later
    // ones they are already awake or on their way. Woken threads need lock_, so they cannot look
    // before the push below.
    if (queue_.empty()) signal_.notify_all();
    queue_.push_back(std::move(task));
    return f;
}

void thread_coop::runQueued() {
    Task task;
    while (pop(task, false)) {
        (*task)();
        task.reset();
    }
}

bool thread_coop::hasIdleThread() {
    std::lock_guard<std::mutex> g(lock_);
    // Woken threads count as waiting until they get the lock, so queued tasks are set against
    // them: 3 waiting and 2 queued leaves one free, 2 and 2 none.
    return waiting_ > queue_.size();
}

void thread_coop::joinAll() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace korva::inline base
