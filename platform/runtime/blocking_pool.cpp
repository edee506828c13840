// The elastic blocking pool: threads are started on demand, detached, and
// counted; the destructor waits on that count instead of joining.
#include "platform/runtime/blocking_pool.h"

#include <thread>

#include <cxxabi.h>
#include <utility>

namespace vesnar::platform::runtime {

BlockingPool::BlockingPool(Options options) : options_(options) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_exited_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  // Each idle thread takes one queued job; start a thread only for the jobs
  // no idle thread will pick up, so a job never waits behind another one
  // while the pool may still grow.
  if (queue_.size() <= idle_) {
    work_ready_.notify_one();
    return;
  }
  if (threads_ >= options_.max_threads) return;
  ++threads_;
  try {
    std::thread([this] { worker_loop(); }).detach();
  } catch (...) {
    // No thread could be started: the job stays queued for a running one.
    --threads_;
    if (threads_ == 0) all_exited_.notify_all();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken = work_ready_.wait_for(lock, options_.idle_timeout,
                                        [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle too long: retire
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (abi::__forced_unwind&) {
      // The thread is being torn down (pthread_exit); let it go.
      throw;
    } catch (...) {
      // Swallowed on purpose; see post().
    }
    // Destroy what the job captured before taking the lock again.
    job = nullptr;
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_exited_.notify_all();
}

}  // namespace vesnar::platform::runtime
