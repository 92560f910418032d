/*
 * Posts handlers to individual loops and compares EventLoops::current() inside each with the
 * address of the io_context it was posted to, before and after start() and across a repeated
 * stop().
 */
#include "gateway/loops.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <set>

namespace corvane::gateway {
namespace {

TEST(EventLoops, WorkRunsOnTheLoopItWasPostedToAndKnowsItsLoop) {
  EventLoops loops(3);
  loops.start();
  EXPECT_EQ(EventLoops::current(), nullptr);
  std::set<boost::asio::io_context*> seen;
  for (size_t i = 0; i < loops.size(); ++i) {
    auto& io = loops.pick();
    seen.insert(&io);
    std::promise<boost::asio::io_context*> where;
    boost::asio::post(io, [&] { where.set_value(EventLoops::current()); });
    // Blocking here keeps `where` alive until the handler, which holds it by reference, has set
    // it.
    EXPECT_EQ(where.get_future().get(), &io);
  }
  // The set drops repeated addresses, so three picks landing on only two loops would give 2.
  EXPECT_EQ(seen.size(), 3u) << "round robin visits every loop";
  loops.stop();
}

TEST(EventLoops, StopJoinsIdleLoopsAndIsIdempotent) {
  EventLoops loops;
  EXPECT_GE(loops.size(), 1u);
  loops.start();
  loops.stop();
  loops.stop();
}

TEST(EventLoops, WorkPostedBeforeStartRunsOnceStarted) {
  EventLoops loops(1);
  std::promise<bool> ran;
  // No thread runs the context yet, so the handler stays queued until start().
  boost::asio::post(loops.at(0), [&] { ran.set_value(EventLoops::current() == &loops.at(0)); });
  loops.start();
  EXPECT_TRUE(ran.get_future().get());
}

}  // namespace
}  // namespace corvane::gateway
