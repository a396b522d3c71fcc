#pragma once
// The shared asynchronous runtime: one asio::io_context run by a few worker
// threads for commands and background tasks (C++20 coroutines), plus a pool
// for work that must block, whose threads exist only while there is such
// work. post_to_main() hands work to the GTK main loop.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/blocking_pool.hpp"

namespace varnox::platform {

class Runtime {
 public:
  // The process-wide runtime, started on first use. It is never destroyed:
  // at exit its workers are told to stop and nothing waits for them or for
  // busy blocking work (a password prompt may still be open).
  static Runtime& get();

  // `blocking_threads` caps the blocking pool, which the plugins' background
  // work shares; its threads are made on demand.
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 16);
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
  // resumes on its own executor when the function returns. An exception
  // thrown by the function is rethrown in the coroutine.
  template <class F, class R = std::invoke_result_t<F>>
  asio::awaitable<R> run_blocking(F fn) {
    // No coroutine lambda with captures here: the work travels as a plain
    // completion handler (g++ 12 mishandles captures of coroutine lambdas).
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                 void(std::exception_ptr, std::optional<Value>)>(
        [this](auto handler, F work) {
          blocking_.post([work = std::move(work), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            std::optional<Value> value;
            try {
              if constexpr (std::is_void_v<R>) {
                work();
                value.emplace();
              } else {
                value.emplace(work());
              }
            } catch (...) {
              error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
  }

  // Runs a plain function on the blocking pool, not awaited (the plugins'
  // background work). What it throws is logged.
  template <class F>
  void post_blocking(F fn) {
    blocking_.post(std::move(fn));
  }

  // Blocking-pool threads alive now (for tests and diagnostics).
  std::size_t blocking_threads() const { return blocking_.threads(); }

  // Runs a task to completion from a thread that is not a runtime worker
  // (the main thread in the quit sequence), blocking that thread.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // True on one of this runtime's worker threads.
  bool on_worker() const noexcept;

  // Stops the workers and joins them, and lets idle blocking threads leave;
  // busy blocking work is not waited for (idempotent).
  void shutdown();

 private:
  static void report(std::exception_ptr e) noexcept;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

// Caps glibc's malloc arenas for the whole process. glibc gives each new
// thread an arena of its own, up to eight per core, and an arena keeps what it
// once held: our dozen mostly idle pool threads (and the toolkit's) would each
// keep one for the life of the process, while they allocate little and rarely
// at the same moment. glibc fixes its limit once more than eight arenas
// exist, so this must run first thing in main, before any thread starts.
void limit_malloc_arenas() noexcept;

// Hands the allocator's free pages back to the system (malloc_trim). glibc
// returns only the top of the main heap by itself; what a burst of work frees
// in the middle of a heap or in a thread's arena stays with the process.
// Costs a walk of the arenas: call it after such a burst, not on a timer.
void release_free_memory() noexcept;

// An asynchronous pause on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Runs `fn` on the GTK main thread through the default main context
// (g_idle_add_full with a destroy notify). Safe from any thread.
void post_to_main(std::function<void()> fn);

// True on the thread that owns the default main context (the GTK thread).
bool on_main_thread() noexcept;

}  // namespace varnox::platform
