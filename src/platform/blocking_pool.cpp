#include "platform/blocking_pool.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/log.hpp"

namespace varnox::platform {
namespace {
constexpr std::string_view kTarget = "varnox::platform::runtime";
}  // namespace

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()), max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::enqueue(std::unique_ptr<JobBase> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(job));
  // An idle thread takes it; otherwise a new one does, within the cap.
  if (state_->idle > state_->queue.size() - 1) {
    state_->wake.notify_one();
    return;
  }
  if (state_->threads >= max_threads_) return;
  ++state_->threads;
  try {
    std::thread(thread_main, state_, keep_alive_).detach();
  } catch (const std::system_error& e) {
    --state_->threads;
    // The work stays queued for a thread that exists; with none at all it
    // would never run, so it runs here rather than be lost.
    if (state_->threads == 0) {
      auto orphan = std::move(state_->queue.back());
      state_->queue.pop_back();
      lock.unlock();
      log::error(kTarget, "blocking pool could not start a thread: {}", e.what());
      orphan->run();
      return;
    }
    log::error(kTarget, "blocking pool could not start a thread: {}", e.what());
  }
}

void BlockingPool::thread_main(std::shared_ptr<State> state, std::chrono::milliseconds keep_alive) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty() && !state->stopping) {
      ++state->idle;
      const bool woken =
          state->wake.wait_for(lock, keep_alive, [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;  // nothing to do for a whole spell
    }
    if (state->stopping) break;
    auto job = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->busy;
    lock.unlock();
    try {
      job->run();
    } catch (const std::exception& e) {
      log::error(kTarget, "blocking job failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "blocking job failed with an unknown exception");
    }
    job.reset();  // the work's captures go on this thread, not under the lock
    lock.lock();
    --state->busy;
  }
  --state->threads;
  state->left.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<JobBase>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->wake.notify_all();
  // Every thread not inside a job is waited for (idle, just started, or
  // between jobs); each sees the stop on its next look and leaves at once.
  state_->left.wait(lock, [&] { return state_->threads == state_->busy; });
  lock.unlock();
  // The dropped work's captures are released outside the lock.
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace varnox::platform
