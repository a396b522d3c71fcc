#include "core/engine_commands.hpp"

#include "engine/common/state_machine.hpp"

namespace varnox::core {

nlohmann::ordered_json get_engine_state(const platform::AppHandle& app) {
  return engine::snapshot(app).to_json();
}

void clear_engine_error(const platform::AppHandle& app) {
  if (!engine::snapshot(app).is<engine::Failed>()) return;
  // A refusal (the state changed meanwhile) is logged by the state machine.
  (void)engine::transition(app, engine::IntentClearFailure{});
}

}  // namespace varnox::core
