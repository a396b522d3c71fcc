/*
 * Keeps the engine's lifecycle as one state and lets it change only along a fixed set of edges. A
 * caller hands an intent to transition, which works out the next state, gives it a new epoch and
 * stores it under the cell's lock, then emits it to the pages once the lock is released. A refused
 * intent leaves state and epoch as they were and returns an error. Since each accepted change
 * takes a new epoch, a caller that kept an earlier one can tell that the state has moved on.
 */
#include "engine/common/state_machine.hpp"

#include <optional>

#include <fmt/format.h>

#include "platform/debug_text.hpp"
#include "platform/log.hpp"

namespace varnox::engine {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine::common::state_machine";
constexpr std::string_view kEvent = "engine-state";

// Merges several lambdas into one visitor that picks the lambda for the type a variant holds. The
// visitors here have no catch-all, so a new state or intent without its own lambda does not
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Carries the mode from Starting over to Running; another state gives an empty view. The view
// points into the given state, so it must be copied before that state is replaced.
std::string_view mode_of(const EngineState& state) {
  if (const auto* starting = std::get_if<Starting>(&state.value)) return starting->mode;
  return {};
}

// The allowed edges; nullopt for every pair not listed.
std::optional<decltype(EngineState::value)> apply(const EngineState& current, const Intent& intent,
                                                  std::int64_t now) {
  using Next = std::optional<decltype(EngineState::value)>;
  // The result is a proposal that the caller stores. For example, MarkRunning at time 100 from
  // Starting with mode "tun" gives Running since 100 with mode "tun"; from Idle it gives nullopt.
  return std::visit(
      Overloaded{
          [&](const IntentStart& start) -> Next {
            // A failed engine can be started again without ClearFailure. The live states refuse,
            // so a second start cannot replace one under way.
            if (current.is<Idle>() || current.is<Failed>()) return Starting{now, start.mode};
            return std::nullopt;
          },
          [&](const IntentMarkRunning&) -> Next {
            if (current.is<Starting>()) return Running{now, std::string(mode_of(current))};
            return std::nullopt;
          },
          [&](const IntentStop&) -> Next {
            // Starting refuses a stop; it is left through MarkRunning, MarkIdle or Fail.
            if (current.is<Running>()) return Stopping{now};
            return std::nullopt;
          },
          [&](const IntentMarkIdle&) -> Next {
            // Starting and Running may go to Idle without passing through Stopping. Failed
            // refuses, so a late MarkIdle does not wipe out the reason.
            if (current.is_live()) return Idle{};
            return std::nullopt;
          },
          [&](const IntentFail& fail) -> Next {
            // A second failure replaces the reason and time of the first.
            if (!current.is<Idle>()) return Failed{fail.reason, now};
            return std::nullopt;
          },
          [&](const IntentClearFailure&) -> Next {
            if (current.is<Failed>()) return Idle{};
            return std::nullopt;
          },
      },
      intent);
}

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) noexcept {
  // The cast drops the fraction: 1.9 s gives 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return time < std::chrono::system_clock::time_point{} ? 0 : static_cast<std::int64_t>(seconds);
}

std::string_view EngineState::kind() const noexcept {
  return std::visit(Overloaded{
                        [](const Idle&) { return std::string_view("idle"); },
                        [](const Starting&) { return std::string_view("starting"); },
                        [](const Running&) { return std::string_view("running"); },
                        [](const Stopping&) { return std::string_view("stopping"); },
                        [](const Failed&) { return std::string_view("failed"); },
                    },
                    value);
}

// The ordered type keeps members as they were inserted, so the assignments below fix their order
// in the text, for example {"kind":"starting","since":100,"epoch":3,"mode":"tun"}.
nlohmann::ordered_json EngineState::to_json() const {
  nlohmann::ordered_json json;
  json["kind"] = kind();
  std::visit(Overloaded{
                 [&](const Idle&) { json["epoch"] = epoch; },
                 [&](const Starting& s) {
                   json["since"] = s.since;
                   json["epoch"] = epoch;
                   json["mode"] = s.mode;
                 },
                 [&](const Running& s) {
                   json["since"] = s.since;
                   json["epoch"] = epoch;
                   json["mode"] = s.mode;
                 },
                 [&](const Stopping& s) {
                   json["since"] = s.since;
                   json["epoch"] = epoch;
                 },
                 [&](const Failed& f) {
                   json["reason"] = f.reason;
                   json["at"] = f.at;
                   json["epoch"] = epoch;
                 },
             },
             value);
  return json;
}

std::string intent_text(const Intent& intent) {
  return std::visit(Overloaded{
                        [](const IntentStart& s) { return fmt::format("Start {{ mode: {} }}", platform::debug_quoted(s.mode)); },
                        [](const IntentMarkRunning&) { return std::string("MarkRunning"); },
                        [](const IntentStop&) { return std::string("Stop"); },
                        [](const IntentMarkIdle&) { return std::string("MarkIdle"); },
                        [](const IntentFail& f) { return fmt::format("Fail {{ reason: {} }}", platform::debug_quoted(f.reason)); },
                        [](const IntentClearFailure&) { return std::string("ClearFailure"); },
                    },
                    intent);
}

// Gives a copy taken under the lock: consistent in itself, but possibly outdated as soon as it is
// returned.
EngineState EngineStateCell::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Result<EngineState> transition(const platform::AppHandle& app, const Intent& intent) {
  auto& cell = app.state<EngineStateCell>();
  EngineState next;
  {
    std::lock_guard lock(cell.mutex_);
    const EngineState& current = cell.state_;
    // The clock runs with the lock held, so a replacement clock must not call snapshot or
    // transition, which would lock the same mutex again.
    auto value = apply(current, intent, unix_seconds(cell.clock_()));
    if (!value) {
      std::string message = fmt::format("illegal transition from {} via {}", current.kind(), intent_text(intent));
      log::warn(kTarget, "[engine-state] {}", message);
      return Err(std::move(message));
    }
    next.value = std::move(*value);
    // Incremented under the state lock, so stored epochs strictly increase.
    next.epoch = cell.epoch_counter_.fetch_add(1) + 1;
    // Logged before the store, because current refers to the cell's own state and would name the
    // new kind afterwards.
    log::info(kTarget, "[engine-state] {} -> {} (epoch={})", current.kind(), next.kind(), next.epoch);
    cell.state_ = next;
  }
  // Emitted outside the lock: listeners may call back into the state machine.
  // The pages get the members in the order of get_engine_state.
  if (auto emitted = app.emit_ordered(kEvent, next.to_json()); !emitted)
    log::error(kTarget, "[engine-state] emit {} failed: {}", kEvent, emitted.error());
  // The state is already stored by now, so a failed emit does not turn the transition into an
  // error.
  return next;
}

EngineState snapshot(const platform::AppHandle& app) { return app.state<EngineStateCell>().snapshot(); }

}  // namespace varnox::engine
