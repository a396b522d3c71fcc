// The shared runtime: blocking work, task spawning and blocking entry.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
  for (int i = 0; i < 200 && done < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 10);
}

}  // namespace
}  // namespace varnox::platform
