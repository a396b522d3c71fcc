#pragma once
// The two commands that show the engine state to the interface.
#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"

namespace varnox::core {

// Command `get_engine_state`: the current EngineState object, keys in order
// ({"kind":"idle","epoch":0} right after launch). Never fails.
nlohmann::ordered_json get_engine_state(const platform::AppHandle& app);

// Command `clear_engine_error`: moves a failed engine back to idle; in any
// other state it does nothing at all. Answers null, never fails.
void clear_engine_error(const platform::AppHandle& app);

}  // namespace varnox::core
