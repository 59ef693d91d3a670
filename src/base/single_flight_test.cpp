#include "base/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace wrenmoor::base {
namespace {

using namespace std::chrono_literals;

// Threads of the test, joined at its end.
struct Threads {
  std::vector<std::jthread> threads;
  SingleFlight<int>::Spawn spawn() {
    return [this](std::function<void()> task) { threads.emplace_back(std::move(task)); };
  }
};

TEST(SingleFlight, ConcurrentCallsShareOneRunAndAWaiterMayLeave) {
  SingleFlight<int> flight;
  Threads threads;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(1);
  auto work = [&] {
    ++runs;
    started.count_down();
    released.wait();
    return 7;
  };
  auto leader =
      std::async(std::launch::async, [&] { return flight.Do(Context::Background(), "k", work, threads.spawn()); });
  started.wait();
  auto follower =
      std::async(std::launch::async, [&] { return flight.Do(Context::Background(), "k", work, threads.spawn()); });
  // A waiter whose context ends leaves; the run goes on for the others.
  auto leaving = Context::WithCancel(Context::Background());
  auto left = std::async(std::launch::async, [&] { return flight.Do(leaving, "k", work, threads.spawn()); });
  auto timed = flight.Do(Context::WithTimeout(Context::Background(), 20ms), "k", work, threads.spawn());
  EXPECT_FALSE(timed);
  leaving->Cancel();
  EXPECT_FALSE(left.get());
  // Another key runs on its own.
  EXPECT_EQ(flight.Do(
                Context::Background(), "other", [] { return 1; }, threads.spawn()),
            1);
  release.set_value();
  EXPECT_EQ(leader.get(), 7);
  EXPECT_EQ(follower.get(), 7);
  EXPECT_EQ(runs.load(), 1);
  // A later call runs the work again.
  threads.threads.clear();
  EXPECT_EQ(flight.running(), 0u);
  EXPECT_EQ(flight.Do(Context::Background(), "k", work, threads.spawn()), 7);
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextCancelToken, FollowsCancellationAndTheDeadline) {
  auto parent = Context::WithCancel(Context::Background());
  ContextCancelToken cancelled(parent);
  EXPECT_FALSE(cancelled.token().cancelled());
  parent->Cancel();
  EXPECT_TRUE(cancelled.token().cancelled());

  ContextCancelToken timed(Context::WithTimeout(Context::Background(), 10ms));
  for (int i = 0; i < 500 && !timed.token().cancelled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(timed.token().cancelled());

  // Going away before its deadline neither waits for it nor cancels.
  const auto start = Context::Clock::now();
  { ContextCancelToken far(Context::WithTimeout(Context::Background(), 1h)); }
  EXPECT_LT(Context::Clock::now() - start, 10s);
}

}  // namespace
}  // namespace wrenmoor::base
