// The threads on which handlers that may block run, away from the event loops.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::gateway {

// Threads are started when a job finds none idle, up to `maxThreads`; beyond that jobs
// wait their turn. A thread idle for `idleLimit` ends, so a quiet process keeps none.
class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleLimit);
  // Runs the jobs already queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

  // Runs `job` on a worker; the awaiting coroutine resumes on its own executor once the
  // job has returned. `job` must not throw.
  template <class Job>
  boost::asio::awaitable<void> run(Job& job) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &job](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          submit([&job, h] {
            job();
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, std::move(*h));
          });
        },
        asio::use_awaitable);
  }

  size_t threads();

 private:
  void work();

  const size_t max_;
  const std::chrono::milliseconds idleLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace corvane::gateway
