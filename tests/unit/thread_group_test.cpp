// The owner type of every background thread: its stop signal reaches sleeps,
// stop calls and polled descriptors; joins keep their deadline with a thread
// that ignores the signal; a group can be let go by its own last thread; and
// quitting's sweep over all groups stops the spawner's kind last.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/thread_group.h"

namespace vorlek {
namespace {

using namespace std::chrono_literals;
using Clock = ThreadGroup::Clock;

TEST(ThreadGroup, TheStopSignalEndsSleepsAndRunsStopCallsOnce) {
  ThreadGroup group("test");
  std::promise<void> asleep;
  std::atomic<bool> slept_through{true}, saw_stop{false};
  group.start([&] {
    asleep.set_value();
    slept_through = sleep_unless_stopped(1h);
    saw_stop = stop_requested_here();
  });
  std::atomic<int> calls{0};
  group.on_stop([&] { ++calls; });
  asleep.get_future().wait();
  EXPECT_FALSE(group.stop_requested());
  group.request_stop();
  group.request_stop();
  EXPECT_EQ(group.join_until(Clock::now() + 30s), 0u);
  EXPECT_FALSE(slept_through);
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(calls.load(), 1);
  // Registered after the stop: runs at once. Started after it: sees it.
  group.on_stop([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  std::atomic<bool> late_saw_stop{false};
  group.start([&] { late_saw_stop = !sleep_unless_stopped(1h); });
  EXPECT_EQ(group.join_until(Clock::now() + 30s), 0u);
  EXPECT_TRUE(late_saw_stop);
  // A thread no group started sleeps as asked and never sees a stop.
  EXPECT_TRUE(sleep_unless_stopped(1ms));
  EXPECT_FALSE(stop_requested_here());
  EXPECT_EQ(stop_fd_here(), -1);
}

TEST(ThreadGroup, AStopCallAndTheStopDescriptorEndBlockingReads) {
  ThreadGroup group("test");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // One reader blocks in read(): the stop call closes the write end.
  group.on_stop([w = fds[1]] { ::close(w); });
  std::atomic<ssize_t> got{-2};
  group.start([r = fds[0], &got] {
    char c;
    got = ::read(r, &c, 1);
    ::close(r);
  });
  // Another polls its own descriptor and the group's.
  int idle[2];
  ASSERT_EQ(::pipe(idle), 0);
  std::promise<void> polling;
  std::atomic<bool> woke_by_stop{false};
  group.start([&] {
    pollfd p[2] = {{idle[0], POLLIN, 0}, {stop_fd_here(), POLLIN, 0}};
    polling.set_value();
    ::poll(p, 2, -1);
    woke_by_stop = (p[1].revents & POLLIN) != 0 && (p[0].revents & POLLIN) == 0;
  });
  polling.get_future().wait();
  group.request_stop();
  EXPECT_EQ(group.join_until(Clock::now() + 30s), 0u);
  EXPECT_EQ(got.load(), 0);  // end of file
  EXPECT_TRUE(woke_by_stop);
  ::close(idle[0]);
  ::close(idle[1]);
}

TEST(ThreadGroup, AJoinKeepsItsDeadlineWithAThreadThatIgnoresTheSignal) {
  const std::size_t before = live_owned_threads();
  ThreadGroup group("test");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  group.start([&running, released] {
    running.set_value();
    released.wait();  // deaf to the stop signal
  });
  group.start([] { (void)sleep_unless_stopped(1h); });
  running.get_future().wait();
  EXPECT_EQ(live_owned_threads(), before + 2);
  group.request_stop();
  const auto asked = Clock::now();
  EXPECT_EQ(group.join_until(asked + 300ms), 1u);
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_EQ(group.running(), 1u);
  EXPECT_EQ(live_owned_threads(), before + 1);
  EXPECT_EQ(running_thread_groups().find("test 1") != std::string::npos, true) << running_thread_groups();
  release.set_value();
  EXPECT_EQ(group.join_until(Clock::now() + 30s), 0u);
  EXPECT_EQ(live_owned_threads(), before);
}

TEST(ThreadGroup, GivingUpReachesTheWorkAndAJoinNeverWaitsForItsCaller) {
  ThreadGroup group("test");
  std::promise<bool> given_up;
  std::promise<void> started;
  group.start([&] {
    started.set_value();
    while (!given_up_here()) (void)sleep_unless_stopped(1ms);
    given_up.set_value(true);
  });
  started.get_future().wait();
  EXPECT_FALSE(group.stop_requested());
  group.give_up();
  EXPECT_TRUE(group.stop_requested());
  EXPECT_TRUE(given_up.get_future().get());
  EXPECT_EQ(group.join_until(Clock::now() + 30s), 0u);

  // Quitting may run on a thread of a group it joins.
  ThreadGroup other("test");
  std::promise<std::size_t> joined_from_inside;
  other.start([&] { joined_from_inside.set_value(other.join_until(Clock::now() + 30s)); });
  auto f = joined_from_inside.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0u);
}

// An owner whose threads keep it alive: the last of them lets it go, and the
// group's end runs on that very thread.
struct Owner : std::enable_shared_from_this<Owner> {
  std::atomic<bool>* gone = nullptr;
  ThreadGroup threads{"owner"};
  ~Owner() { *gone = true; }
};

TEST(ThreadGroup, ItsLastThreadMayLetTheOwnerGo) {
  const std::size_t before = live_owned_threads();
  std::atomic<bool> gone{false};
  std::promise<void> go;
  std::shared_future<void> may_go = go.get_future().share();
  {
    auto owner = std::make_shared<Owner>();
    owner->gone = &gone;
    owner->threads.start([o = owner, may_go] { may_go.wait(); });
    owner->threads.start([o = owner, may_go] { may_go.wait(); });
  }
  EXPECT_FALSE(gone);
  go.set_value();
  // No join is left to make: wait for the owner's end, then for its threads'.
  const auto limit = Clock::now() + 30s;
  while ((!gone || live_owned_threads() != before) && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone);
  EXPECT_EQ(live_owned_threads(), before);
}

TEST(ThreadGroup, QuittingStopsEveryGroupAndTheLastOnesOnlyWhenAsked) {
  ThreadGroup ordinary("ordinary");
  ThreadGroup last("spawner-like", ThreadGroup::Order::last);
  std::atomic<bool> ordinary_given_up{false};
  ordinary.start([&] {
    (void)sleep_unless_stopped(1h);
    ordinary_given_up = given_up_here();
  });
  last.start([] { (void)sleep_unless_stopped(1h); });
  app_threads().start([] { (void)sleep_unless_stopped(1h); });

  stop_thread_groups();
  EXPECT_TRUE(ordinary.stop_requested());
  EXPECT_TRUE(app_threads().stop_requested());
  EXPECT_FALSE(last.stop_requested());
  EXPECT_EQ(ordinary.join_until(Clock::now() + 30s), 0u);
  EXPECT_FALSE(ordinary_given_up);
  EXPECT_EQ(join_thread_groups(Clock::now() + 200ms), 1u);  // the last kind still runs

  give_up_thread_groups();
  EXPECT_FALSE(last.stop_requested());
  stop_last_thread_groups();
  EXPECT_TRUE(last.stop_requested());
  EXPECT_EQ(join_thread_groups(Clock::now() + 30s), 0u);
  EXPECT_EQ(live_owned_threads(), 0u);
  EXPECT_EQ(running_thread_groups(), "");
}

}  // namespace
}  // namespace vorlek
