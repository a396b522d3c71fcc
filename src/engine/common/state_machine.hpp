#pragma once
// The engine's single source of truth about the core's lifecycle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::engine {

struct Idle {};
struct Starting { std::int64_t since = 0; std::string mode; };
struct Running { std::int64_t since = 0; std::string mode; };
struct Stopping { std::int64_t since = 0; };
struct Failed { std::string reason; std::int64_t at = 0; };

struct EngineState {
  std::variant<Idle, Starting, Running, Stopping, Failed> value;
  std::uint64_t epoch = 0;

  template <class Kind>
  bool is() const noexcept {
    return std::holds_alternative<Kind>(value);
  }
  // Starting, running or stopping: a core is (or is about to be) in play.
  bool is_live() const noexcept { return is<Starting>() || is<Running>() || is<Stopping>(); }

  // "idle", "starting", "running", "stopping" or "failed": for JSON and logs
  // only; code compares states by type (is<Running>()).
  std::string_view kind() const noexcept;
  // {"kind":...} with the kind's fields in order; dump() gives compact text.
  nlohmann::ordered_json to_json() const;
};

struct IntentStart { std::string mode; };
struct IntentMarkRunning {};
struct IntentStop {};
struct IntentMarkIdle {};
struct IntentFail { std::string reason; };
struct IntentClearFailure {};
using Intent = std::variant<IntentStart, IntentMarkRunning, IntentStop, IntentMarkIdle, IntentFail, IntentClearFailure>;

// Start { mode: "tun" }, MarkRunning, Fail { reason: "..." } (escaped), ...
std::string intent_text(const Intent& intent);

// Whole seconds since the Unix epoch; 0 for a time before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time) noexcept;

class EngineStateCell {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Idle, epoch 0, counter 0. The clock stamps "since" and "at" (tests
  // replace it).
  explicit EngineStateCell(Clock clock = std::chrono::system_clock::now) : clock_(std::move(clock)) {}

  EngineState snapshot() const;

 private:
  friend Result<EngineState> transition(const platform::AppHandle& app, const Intent& intent);
  mutable std::mutex mutex_;
  EngineState state_;
  std::atomic<std::uint64_t> epoch_counter_{0};
  Clock clock_;
};

// Applies an intent to the managed EngineStateCell, emits "engine-state" and
// returns the new state, or the refusal "illegal transition from {} via {}".
Result<EngineState> transition(const platform::AppHandle& app, const Intent& intent);

// The managed cell's snapshot.
EngineState snapshot(const platform::AppHandle& app);

}  // namespace varnox::engine
