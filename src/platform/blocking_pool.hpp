#pragma once
// The pool for work that must block (external programs, files, SQLite, the
// network client). Its threads are made when work finds none free, up to a
// cap, and leave after a spell without work: at idle the process keeps no
// blocking threads at all, while a burst still gets as many as it needs.
// Work beyond the cap waits in order for the next free thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace varnox::platform {

class BlockingPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10000};

  explicit BlockingPool(unsigned max_threads, std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  // Shuts down (see shutdown()).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work` (a move-only callable taking no arguments); it runs on a
  // pool thread. Work posted after shutdown() is dropped unrun.
  template <class F>
  void post(F work) {
    enqueue(std::make_unique<Job<std::decay_t<F>>>(std::move(work)));
  }

  // Drops the queued work, lets every thread that is not inside a job
  // leave and returns once they have. Threads busy with work are not
  // waited for: a job may block for as long as a password prompt stays
  // open, and the process must be able to end meanwhile. Such a thread
  // leaves when its job returns, and must not outlive the pool's owner in a
  // way that matters (the runtime lives for the whole process).
  void shutdown();

  // Threads alive now, busy or idle (for tests and diagnostics).
  std::size_t threads() const;

 private:
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Job final : JobBase {
    explicit Job(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  // Shared with the threads, so that a thread still busy after shutdown()
  // never touches a destroyed pool.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;      // work queued, or shutting down
    std::condition_variable left;      // a thread left
    std::deque<std::unique_ptr<JobBase>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t busy = 0;  // threads inside a job
    bool stopping = false;
  };

  void enqueue(std::unique_ptr<JobBase> job);
  static void thread_main(std::shared_ptr<State> state, std::chrono::milliseconds keep_alive);

  std::shared_ptr<State> state_;
  unsigned max_threads_;
  std::chrono::milliseconds keep_alive_;
};

}  // namespace varnox::platform
