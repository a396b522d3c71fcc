#pragma once
// The shared asynchronous runtime: one asio::io_context run by a few worker
// threads for commands and background tasks (C++20 coroutines), plus a pool
// for work that must block. post_to_main() hands work to the GTK main loop.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace varnox::platform {

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& get();

  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() noexcept { return io_.get_executor(); }

  // Starts a detached task. An exception escaping it is logged, never rethrown.
  template <class T>
  void spawn(asio::awaitable<T> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e, auto&&...) { report(e); });
  }
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) { report(e); });
  }

  // Runs a blocking function on the blocking pool; the awaiting coroutine
  // resumes on its own executor when the function returns.
  template <class F, class R = std::invoke_result_t<F>>
  asio::awaitable<R> run_blocking(F fn) {
    co_return co_await asio::co_spawn(
        blocking_.get_executor(),
        [fn = std::move(fn)]() mutable -> asio::awaitable<R> {
          if constexpr (std::is_void_v<R>) {
            fn();
            co_return;
          } else {
            co_return fn();
          }
        },
        asio::use_awaitable);
  }

  // Runs a task to completion from a thread that is not a runtime worker
  // (the main thread in the quit sequence), blocking that thread.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // True on one of this runtime's worker threads.
  bool on_worker() const noexcept;

  // Stops the workers and joins them (idempotent).
  void shutdown();

 private:
  static void report(std::exception_ptr e) noexcept;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// An asynchronous pause on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Runs `fn` on the GTK main thread through the default main context
// (g_idle_add_full with a destroy notify). Safe from any thread.
void post_to_main(std::function<void()> fn);

// True on the thread that owns the default main context (the GTK thread).
bool on_main_thread() noexcept;

}  // namespace varnox::platform
