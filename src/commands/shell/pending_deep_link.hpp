#pragma once
// Command `get_pending_deep_link`: hands out the stored deep link once.
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"

namespace varnox::commands {

// {"data": text, "apply": bool} (keys in this order), or null when no link
// is pending. Taking it empties the slot.
nlohmann::ordered_json get_pending_deep_link(core::AppData& app_data);

}  // namespace varnox::commands
