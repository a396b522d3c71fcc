/*
 * Runs coroutines on worker threads, blocking jobs on a separate pool and posted functions on the
 * GLib main loop. The shared instance from Runtime::get() is only told to stop at exit, while
 * shutdown(), which the destructor also calls, joins the workers as well. Exceptions that escape
 * asio handlers, spawned tasks or posted functions are logged, so the threads running them carry
 * on.
 */
#include "platform/runtime.hpp"

#include <glib.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>

#include "platform/log.hpp"

namespace varnox::platform {
namespace {
constexpr std::string_view kTarget = "varnox::platform::runtime";
thread_local bool t_runtime_worker = false;

constexpr int kMallocArenas = 2;
}  // namespace

void limit_malloc_arenas() noexcept { (void)::mallopt(M_ARENA_MAX, kMallocArenas); }

void release_free_memory() noexcept { (void)::malloc_trim(0); }

Runtime& Runtime::get() {
  static Runtime* const runtime = [] {
    auto* made = new Runtime();
    // At exit no handler starts any more; a worker still inside one, or a
    // blocking job, is left to the end of the process instead of joined.
    std::atexit([] {
      Runtime& rt = get();
      rt.guard_.reset();
      rt.io_.stop();
      rt.blocking_.shutdown();
    });
    return made;
  }();
  return *runtime;
}

// The work guard exists before the first worker starts; without it io_.run() would return as soon
// as there was nothing to do.
Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      t_runtime_worker = true;
      // An exception from a handler leaves run() without stopping the context, so the loop simply
      // enters it again. A normal return means the runtime was stopped.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::error(kTarget, "runtime worker caught: {}", e.what());
        } catch (...) {
          log::error(kTarget, "runtime worker caught an unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_worker() const noexcept { return t_runtime_worker; }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  // With the list empty, a second call, such as the destructor's after an explicit shutdown(), has
  // nothing left to join.
  workers_.clear();
  blocking_.shutdown();
}

void Runtime::report(std::exception_ptr e) noexcept {
  // A null pointer means the task ended normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kTarget, "task failed: {}", ex.what());
  } catch (...) {
    log::error(kTarget, "task failed with an unknown exception");
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
// Called from GLib's C code, which an exception must not cross, so everything is caught here.
// G_SOURCE_REMOVE makes it run once, and removing the source then calls free_posted() to delete
// the function.
gboolean run_posted(gpointer data) noexcept {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log::error(kTarget, "main-thread task failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "main-thread task failed with an unknown exception");
  }
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void post_to_main(std::function<void()> fn) {
  // G_PRIORITY_DEFAULT puts the function level with ordinary events; the usual idle priority would
  // let a busy loop delay it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

bool on_main_thread() noexcept { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace varnox::platform
