// Threads of the module's own for work that needs neither Python nor the caller's state: the
// decryption and decoding of a pull's pieces. One pool serves one pull and is gone when the pull
// returns, so no thread outlives it (a process that forks between pulls has none to lose).
//
// Threads start with the tasks, one whenever a task finds none idle, up to the pool's size: a
// pull whose data is too small to be worth a second thread never pays for one, and one whose data
// keeps two threads busy does not start thirty. Tasks must not throw. The thread that waits for a group runs
// queued tasks itself meanwhile, so a pool of n threads keeps n + 1 processors busy while the
// caller has nothing else to do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenrith {

// The processors the calling thread may run on (its affinity mask), at least 1.
std::size_t usable_processors();

class WorkerPool;

// Tasks whose end someone waits for together. Destroying a group with tasks pending is a
// programming error: wait for it first.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

 private:
  friend class WorkerPool;
  std::size_t pending_ = 0;  // guarded by the pool's mutex
};

class WorkerPool {
 public:
  // At most this many threads whatever the processors: past it the memory bus, not the
  // processors, bounds decryption and decoding.
  static constexpr std::size_t kMaxThreads = 32;

  // `threads` is clamped to kMaxThreads; 0 makes a pool that runs every task on the thread that
  // submits it.
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs what is queued, then stops and joins the threads.
  ~WorkerPool();

  std::size_t threads() const { return threads_; }

  void submit(TaskGroup& group, std::function<void()> task);

  // Returns once `group` has at most `limit` tasks pending, running queued tasks (of any group)
  // on the calling thread meanwhile.
  void wait(TaskGroup& group, std::size_t limit = 0);

  // For tests: threads started so far.
  std::size_t started() const;

 private:
  struct Task {
    TaskGroup* group;
    std::function<void()> run;
  };

  void work();
  // Runs `task` with the lock released, then counts it done.
  void run_unlocked(std::unique_lock<std::mutex>& lock, Task task);

  const std::size_t threads_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // threads waiting for a task
  std::vector<std::thread> workers_;
};

// body(begin, end) over [0, n) cut into pieces of `grain` (the last one shorter), on `pool`'s
// threads and the calling thread, which returns once every piece is done. Without a pool, or
// below two pieces, all on the calling thread. `body` must allow several calls at once.
template <class Body>
void run_in_pieces(WorkerPool* pool, std::size_t n, std::size_t grain, const Body& body) {
  if (pool == nullptr || pool->threads() == 0 || n <= grain) {
    if (n > 0) body(std::size_t{0}, n);
    return;
  }
  TaskGroup pieces;
  for (std::size_t at = 0; at < n; at += grain) {
    const std::size_t end = n - at > grain ? at + grain : n;
    pool->submit(pieces, [&body, at, end] { body(at, end); });
  }
  pool->wait(pieces);
}

}  // namespace quenrith
