#include "lib/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quenrith {
namespace {

TEST(WorkerPool, ThreadsStartWithTheTasksAndEveryTaskRunsOnce) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.started(), 0u);  // a pull whose data is too small never pays for threads
  TaskGroup group;
  std::vector<std::atomic<int>> runs(1000);
  for (auto& run : runs) {
    pool.submit(group, [&run] { run.fetch_add(1); });
  }
  pool.wait(group);
  EXPECT_GE(pool.started(), 1u);
  EXPECT_LE(pool.started(), 3u);
  for (const auto& run : runs) EXPECT_EQ(run.load(), 1);
}

TEST(WorkerPool, WithoutThreadsTasksRunOnTheSubmittingThread) {
  WorkerPool pool(0);
  TaskGroup group;
  std::thread::id ran_on;
  pool.submit(group, [&ran_on] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  pool.wait(group);
  EXPECT_EQ(pool.started(), 0u);
}

// A wait with a limit returns with at most that many pending; the waiting thread works meanwhile,
// so a group on a pool whose threads are all busy elsewhere still ends.
TEST(WorkerPool, TheWaitingThreadRunsQueuedTasks) {
  WorkerPool pool(1);
  TaskGroup blocker, group;
  std::atomic<bool> taken{false}, release{false};
  pool.submit(blocker, [&] {
    taken.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!taken.load()) std::this_thread::yield();  // the pool's thread holds it, not this one
  std::set<std::thread::id> ran_on;
  std::mutex ran_on_mutex;
  for (int i = 0; i < 10; ++i) {
    pool.submit(group, [&] {
      const std::lock_guard lock(ran_on_mutex);
      ran_on.insert(std::this_thread::get_id());
    });
  }
  pool.wait(group, 4);  // the only thread is held by the blocker: this thread ran the rest
  EXPECT_TRUE(ran_on.contains(std::this_thread::get_id()));
  pool.wait(group);
  release.store(true);
  pool.wait(blocker);
}

TEST(WorkerPool, RunInPiecesCoversTheRangeOnce) {
  for (std::size_t threads : {0, 1, 4}) {
    WorkerPool pool(threads);
    for (std::size_t n : {0, 1, 99, 100, 101, 1000}) {
      std::vector<std::atomic<int>> hits(n);
      run_in_pieces(&pool, n, 100, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " " << i;
    }
  }
}

TEST(WorkerPool, TheDestructorRunsWhatIsQueuedThenJoins) {
  std::atomic<int> runs{0};
  TaskGroup group;  // outlives the pool
  {
    WorkerPool pool(2);
    for (int i = 0; i < 100; ++i) pool.submit(group, [&runs] { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 100);
  EXPECT_GE(usable_processors(), 1u);
}

}  // namespace
}  // namespace quenrith
