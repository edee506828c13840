// platform/runtime: an elastic pool of threads for blocking work.
//
// Jobs run in the order they were posted, each on some pool thread. A job
// posted while no thread is idle gets a new thread, up to `max_threads`;
// beyond that it waits in the queue for the next free thread. A thread that
// has been idle for `idle_timeout` retires, so an idle pool holds no thread.
//
// The runtime's own pool (runtime::blocking_pool()) uses the defaults and is
// never destroyed. A pool of one's own (tests) may be destroyed: see
// ~BlockingPool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vesnar::platform::runtime {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout{10'000};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);

  // Waits until every queued and running job has finished and every thread
  // has exited. Must not be called from a job of this pool.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. Thread-safe; never blocks on running jobs (it may start a
  // thread). An exception escaping a job is swallowed: one failing job never
  // takes the pool down. Jobs needing their error report it themselves.
  void post(std::move_only_function<void()> job);

  // Threads alive now (running a job or idle). Thread-safe; a snapshot.
  std::size_t thread_count() const;

  // Threads waiting for a job now. Thread-safe; a snapshot.
  std::size_t idle_count() const;

 private:
  void worker_loop();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_exited_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vesnar::platform::runtime
