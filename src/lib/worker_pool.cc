/*
 * Implements the pool that the header describes. `submit` queues a task under the mutex and counts
 * it pending in its group. It starts a new thread only while fewer than `threads_` exist and more
 * tasks are queued than threads are idle. Worker threads in `work`, the caller in `wait` and the
 * destructor all take tasks from the front of the same queue. Each of them runs the task through
 * `run_unlocked`, which releases the lock for the task, then counts it done and wakes every
 * waiter.
 */
#include "lib/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quenrith {

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity mask cannot be read, the count falls back to a single processor.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

WorkerPool::WorkerPool(std::size_t threads) : threads_(std::min(threads, kMaxThreads)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  // The destroying thread first runs whatever is still queued, so no submitted task is dropped.
  // Only then does it set `stopping_`, and workers that see it with an empty queue return.
  while (!queue_.empty()) {
    Task task = std::move(queue_.front());
    queue_.pop_front();
    run_unlocked(lock, std::move(task));
  }
  stopping_ = true;
  lock.unlock();
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::submit(TaskGroup& group, std::function<void()> task) {
  // With no threads the task runs at once and the group's count is never raised, so a later `wait`
  // returns immediately.
  if (threads_ == 0) {
    task();
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    ++group.pending_;
    queue_.push_back({&group, std::move(task)});
    // Example: with one idle worker, a second queued task starts a thread, while a single queued
    // task is left to the idle worker.
    if (workers_.size() < threads_ && queue_.size() > idle_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to be had: those there are, or the caller when it waits, take the task.
      }
    }
  }
  work_ready_.notify_one();
}

void WorkerPool::wait(TaskGroup& group, std::size_t limit) {
  std::unique_lock lock(mutex_);
  while (group.pending_ > limit) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      run_unlocked(lock, std::move(task));
    } else {
      // Woken by the `notify_all` in `run_unlocked` each time any task finishes; the loop then
      // checks the count again.
      work_done_.wait(lock);
    }
  }
}

std::size_t WorkerPool::started() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // `idle_` is counted only while waiting, which is what `submit` compares the queue length
    // against.
    ++idle_;
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    run_unlocked(lock, std::move(task));
  }
}

void WorkerPool::run_unlocked(std::unique_lock<std::mutex>& lock, Task task) {
  lock.unlock();
  task.run();
  task.run = nullptr;  // whatever the task held goes before its group is counted done
  lock.lock();
  --task.group->pending_;
  work_done_.notify_all();
}

}  // namespace quenrith
