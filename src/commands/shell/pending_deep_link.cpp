/*
 * Takes the stored deep link out of the shared application data and returns it as JSON.
 */
#include "commands/shell/pending_deep_link.hpp"

namespace varnox::commands {

nlohmann::ordered_json get_pending_deep_link(core::AppData& app_data) {
  auto payload = app_data.take_pending_deep_link();
  if (!payload) return nullptr;
  return payload->to_json();
}

}  // namespace varnox::commands
