#include "gateway/workers.h"

#include <thread>

#include "common/log.h"

namespace corvane::gateway {

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleLimit)
    : max_(maxThreads < 1 ? 1 : maxThreads), idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  doneCv_.wait(lock, [&] { return threads_ == 0; });
}

size_t WorkerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Every idle thread will take one job; a job beyond them needs a new thread.
  if (jobs_.size() <= idle_ || threads_ >= max_) {
    cv_.notify_one();
    return;
  }
  try {
    std::thread([this] { work(); }).detach();
    ++threads_;
  } catch (const std::system_error& e) {
    // The job waits for a running thread, or for the next submit to start one.
    common::logf("[server] 无法启动工作线程: %s", e.what());
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next wait
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idleLimit_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  if (--threads_ == 0) doneCv_.notify_all();
}

}  // namespace corvane::gateway
