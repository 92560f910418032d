// The event loops every connection and upstream call runs on: one Asio io_context per
// processor the process may run on, each run by its own thread. Work placed on a loop stays on it (curl
// handles and Beast streams are not thread-safe), so a loop's state needs no locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace corvane::gateway {

// A coroutine that runs on an event loop.
template <class T>
using Task = boost::asio::awaitable<T>;

class EventLoops {
 public:
  // `count` loops; 0 means one per processor the process may run on.
  explicit EventLoops(size_t count = 0);
  // Stops the loops if they still run.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Starts one thread per loop. Work may be posted to a loop before it starts.
  void start();
  // Stops every loop and joins its thread: handlers not yet run stay unrun (they are
  // destroyed with the loops). Callers finish their work first (the server closes its
  // connections, calls end), then stop. Idempotent; never call it from a loop thread.
  void stop();

  // True between start() and stop(): work posted to a loop will run.
  bool running() const { return running_.load(); }
  size_t size() const { return loops_.size(); }
  // The loop for the next piece of work, round robin.
  boost::asio::io_context& pick();
  // Loop number `i` (0 <= i < size()).
  boost::asio::io_context& at(size_t i) { return loops_[i]->io; }
  // The loop whose thread is calling, or null on any other thread.
  static boost::asio::io_context* current();

 private:
  struct Loop {
    boost::asio::io_context io{1};  // one thread runs it: no locking inside Asio
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
  bool started_ = false;
  std::atomic<bool> running_{false};
};

}  // namespace corvane::gateway
