#pragma once
// The queue behind CommandEvents: the session pushes from its strand, the
// consumer awaits from any executor. Bounded by the bytes of queued text:
// above the limit the session stops reading the child's pipes (the child
// then blocks on its own writes) until the consumer has caught up, so a slow
// reader costs no memory. Termination and errors are always accepted, and the
// child is reaped independently of the queue.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace varnox::platform {

class CommandEvents::Impl {
 public:
  // Reading pauses above the high mark and resumes once the consumer has
  // taken the queue down to the low mark.
  static constexpr std::size_t kHighWater = 1024 * 1024;
  static constexpr std::size_t kLowWater = kHighWater / 4;

  Impl() = default;
  explicit Impl(std::size_t high_water) : high_water_(high_water), low_water_(high_water / 4) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // A paused session must not stay paused once nobody can drain the queue.
  ~Impl() {
    if (resume_) resume_();
  }

  void push(CommandEvent event) {
    std::vector<CommandEvent> one;
    one.push_back(std::move(event));
    (void)push_all(one, nullptr);
  }

  // Appends `events` in order with one wake-up. Returns true when the queue
  // is now over its limit: the caller stops reading, and `resume` is called
  // (from the consumer's thread, outside the lock) once it has drained.
  bool push_all(std::vector<CommandEvent>& events, std::function<void()> resume) {
    std::function<void()> wake;
    bool over = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      for (auto& event : events) {
        bytes_ += weight(event);
        queue_.push_back(std::move(event));
      }
      if (resume && bytes_ > high_water_) {
        over = true;
        resume_ = std::move(resume);
      }
      wake = std::move(waiter_);
      waiter_ = nullptr;
    }
    events.clear();
    if (wake) wake();
    return over;
  }

  // Ends the stream: the consumer gets what is queued, then the end.
  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (wake) wake();
  }

  // An event when one is queued; `ended` tells an empty, closed stream apart.
  std::optional<CommandEvent> try_pop(bool& ended) {
    std::optional<CommandEvent> event;
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      ended = false;
      if (queue_.empty()) {
        ended = closed_;
        return std::nullopt;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= weight(*event);
      resume = take_resume_locked();
    }
    if (resume) resume();
    return event;
  }

  // Moves every queued event into `out` (empty when none is queued).
  void take_all(std::vector<CommandEvent>& out, bool& ended) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      ended = queue_.empty() && closed_;
      out.reserve(out.size() + queue_.size());
      for (auto& event : queue_) out.push_back(std::move(event));
      queue_.clear();
      bytes_ = 0;
      resume = take_resume_locked();
    }
    if (resume) resume();
  }

  // Completes (with no value) once an event is queued or the stream ended.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          // The coroutine that waits keeps its own context busy (co_spawn
          // tracks work for as long as it runs).
          auto executor = asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> wake = [shared, executor]() {
            asio::post(executor, [shared]() { (*shared)(); });
          };
          std::unique_lock lock(mutex_);
          if (!queue_.empty() || closed_) {
            lock.unlock();
            wake();
            return;
          }
          waiter_ = std::move(wake);
        },
        token);
  }

 private:
  // What an event counts against the limit: its text and its own size.
  static std::size_t weight(const CommandEvent& event) noexcept { return event.text.size() + sizeof(CommandEvent); }

  std::function<void()> take_resume_locked() {
    if (!resume_ || bytes_ > low_water_) return nullptr;
    return std::exchange(resume_, nullptr);
  }

  std::mutex mutex_;
  std::deque<CommandEvent> queue_;
  std::size_t bytes_ = 0;
  std::size_t high_water_ = kHighWater;
  std::size_t low_water_ = kLowWater;
  bool closed_ = false;
  std::function<void()> waiter_;
  std::function<void()> resume_;
};

}  // namespace varnox::platform
