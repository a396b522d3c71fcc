#pragma once
// The queue behind CommandEvents: the session pushes from its strand, the
// consumer awaits from any executor. Unbounded, so a slow or absent reader
// never stalls the session that must reap the child.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/child_process.hpp"

namespace varnox::platform {

class CommandEvents::Impl {
 public:
  void push(CommandEvent event) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(event));
      wake = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (wake) wake();
  }

  // Ends the stream: next() yields what is queued, then nullopt.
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
    std::lock_guard lock(mutex_);
    ended = false;
    if (!queue_.empty()) {
      CommandEvent event = std::move(queue_.front());
      queue_.pop_front();
      return event;
    }
    ended = closed_;
    return std::nullopt;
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
  std::mutex mutex_;
  std::deque<CommandEvent> queue_;
  bool closed_ = false;
  std::function<void()> waiter_;
};

}  // namespace varnox::platform
