// The shared runtime: blocking work, task spawning and blocking entry, and
// the on-demand blocking pool under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/runtime.hpp"

namespace varnox::platform {
namespace {

TEST(Runtime, RunBlockingReturnsValuesAndResumesOnTheRuntime) {
  Runtime runtime(2, 2);
  auto result = runtime.block_on([](Runtime& rt) -> asio::awaitable<std::string> {
    // Captured state must survive the hop to the pool and back.
    auto owned = std::make_shared<std::string>("captured");
    std::thread::id pool_thread;
    std::string text = co_await rt.run_blocking([owned, &pool_thread] {
      pool_thread = std::this_thread::get_id();
      return *owned + " value";
    });
    EXPECT_TRUE(rt.on_worker());
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    co_await rt.run_blocking([] {});  // void work
    co_return text;
  }(runtime));
  EXPECT_EQ(result, "captured value");
}

TEST(Runtime, RunBlockingRethrowsInTheCoroutine) {
  Runtime runtime(1, 1);
  auto message = runtime.block_on([](Runtime& rt) -> asio::awaitable<std::string> {
    try {
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }(runtime));
  EXPECT_EQ(message, "boom");
}

TEST(Runtime, SpawnedTasksRunAndFailuresDoNotStopTheRuntime) {
  Runtime runtime(2, 1);
  std::atomic<int> done{0};
  runtime.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failure is only logged");
    co_return;
  }());
  for (int i = 0; i < 10; ++i) {
    runtime.spawn([](std::atomic<int>& counter) -> asio::awaitable<void> {
      co_await sleep_for(std::chrono::milliseconds(5));
      ++counter;
    }(done));
  }
  for (int i = 0; i < 2000 && done < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 10);
}

// Jobs that hold their thread until opened, and count how many run at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    most_inside_ = std::max(most_inside_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits up to 5 s for `pred(inside, passed)`.
  template <class P>
  bool wait_until(P pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return pred(inside_, passed_); });
  }
  int most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0, most_inside_ = 0, passed_ = 0;
};

// Polls `fn` for up to 5 s.
template <class F>
bool eventually(F fn) {
  for (int i = 0; i < 500; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fn();
}

TEST(BlockingPool, ThreadsAreMadeOnDemandAndLeaveWhenIdle) {
  BlockingPool pool(8, std::chrono::milliseconds(100));
  EXPECT_EQ(pool.threads(), 0U);  // nothing started before the first work
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.post([&gate] { gate.pass(); });
  // Three blocked jobs: each got a thread of its own.
  ASSERT_TRUE(gate.wait_until([](int inside, int) { return inside == 3; }));
  EXPECT_EQ(pool.threads(), 3U);
  gate.open();
  ASSERT_TRUE(gate.wait_until([](int, int passed) { return passed == 3; }));
  // A thread with nothing to do for the keep-alive spell leaves.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // And work after that still runs.
  std::promise<std::thread::id> ran;
  pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(BlockingPool, WorkBeyondTheCapWaitsForAFreeThread) {
  BlockingPool pool(2, std::chrono::seconds(10));
  Gate gate;
  std::atomic<int> after_throw{0};
  // A throwing job is logged and costs its thread nothing.
  pool.post([]() { throw std::runtime_error("logged, not fatal"); });
  for (int i = 0; i < 5; ++i) pool.post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.wait_until([](int inside, int) { return inside == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.threads(), 2U);
  gate.open();
  ASSERT_TRUE(gate.wait_until([](int, int passed) { return passed == 5; }));
  EXPECT_EQ(gate.most_inside(), 2);
  pool.post([&after_throw] { ++after_throw; });
  EXPECT_TRUE(eventually([&] { return after_throw == 1; }));
}

TEST(BlockingPool, ShutdownDoesNotWaitForBusyWork) {
  Gate gate;
  std::atomic<bool> late_ran{false};
  {
    BlockingPool pool(4, std::chrono::seconds(10));
    pool.post([&gate] { gate.pass(); });
    pool.post([] {});  // leaves an idle thread behind
    ASSERT_TRUE(gate.wait_until([](int inside, int) { return inside == 1; }));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }));
    // Returns while the first job still blocks its thread, as a quit must
    // while a password prompt is open.
    auto done = std::async(std::launch::async, [&pool] { pool.shutdown(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The idle one leaves (it may still be between jobs when shutdown
    // returns, and sees the stop on its next look); the busy one does not.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 1U; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool.threads(), 1U);
    pool.post([&late_ran] { late_ran = true; });  // dropped
  }  // the pool is gone while its thread is still busy
  gate.open();
  ASSERT_TRUE(gate.wait_until([](int, int passed) { return passed == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(late_ran);
}

// Holds a runtime worker as a desktop tool that does not return would.
asio::awaitable<void> hold_worker(std::promise<void>* started) {
  started->set_value();
  std::this_thread::sleep_for(std::chrono::hours(1));
  co_return;
}

// The process ends while a worker and a blocking job are both busy (a quit
// while a password prompt is open): exit must not wait for either.
[[noreturn]] void exit_while_busy() {
  Runtime& runtime = Runtime::get();
  std::promise<void> worker_started;
  std::promise<void> job_started;
  runtime.spawn(hold_worker(&worker_started));
  runtime.post_blocking([&job_started] {
    job_started.set_value();
    std::this_thread::sleep_for(std::chrono::hours(1));
  });
  worker_started.get_future().wait();
  job_started.get_future().wait();
  std::exit(3);
}

TEST(RuntimeDeathTest, ExitWaitsForNeitherBusyWorkersNorBusyBlockingWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_busy(), ::testing::ExitedWithCode(3), "");
}

// Resident pages of this process, in KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Memory freed below a block still in use stays with the allocator until it
// is released; a burst of start-up work leaves exactly that behind.
TEST(ReleaseFreeMemory, HandsFreedPagesInTheMiddleOfTheHeapBack) {
  std::vector<char*> blocks;
  for (int i = 0; i < 8192; ++i) {  // 32 MiB in blocks below the mmap threshold
    blocks.push_back(static_cast<char*>(std::malloc(4096)));
    std::memset(blocks.back(), 1, 4096);
  }
  char* pin = static_cast<char*>(std::malloc(4096));  // keeps the freed space off the top
  std::memset(pin, 1, 4096);
  for (char* block : blocks) std::free(block);
  const long before = resident_kib();
  release_free_memory();
  const long after = resident_kib();
  std::free(pin);
  EXPECT_GT(before - after, 16 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

TEST(Runtime, BlockingPoolStartsEmptyAndTakesPlainWork) {
  Runtime runtime(1, 4);
  EXPECT_EQ(runtime.blocking_threads(), 0U);
  std::promise<void> ran;
  runtime.post_blocking([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(runtime.blocking_threads(), 1U);
}

}  // namespace
}  // namespace varnox::platform
