/*
 * Runs a fixed set of Asio contexts, one thread each, and hands them out in turn. A thread-local
 * pointer, set while a thread runs its loop, lets callers ask which loop they are on.
 */
#include "gateway/loops.h"

#include <cassert>

#include "common/system.h"

namespace corvane::gateway {

namespace {
thread_local boost::asio::io_context* tCurrent = nullptr;
}  // namespace

EventLoops::EventLoops(size_t count) {
  if (count == 0) count = common::usableProcessors();
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() { stop(); }

void EventLoops::start() {
  // `stop` leaves `started_` set, so stopped loops cannot be started again.
  if (started_) return;
  started_ = true;
  running_ = true;
  for (size_t i = 0; i < loops_.size(); ++i) {
    Loop* loop = loops_[i].get();
    loop->thread = std::thread([loop] {
      tCurrent = &loop->io;
      loop->io.run();
      tCurrent = nullptr;
    });
  }
}

void EventLoops::stop() {
  assert(current() == nullptr && "EventLoops::stop called from a loop thread");
  running_ = false;
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  // Joins only after every loop was told to stop; a thread never started or already joined is
  // skipped.
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
}

// With 4 loops, a counter at 5 picks loop 1.
boost::asio::io_context& EventLoops::pick() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io; }

boost::asio::io_context* EventLoops::current() { return tCurrent; }

}  // namespace corvane::gateway
