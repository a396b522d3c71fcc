#include "app/setup.hpp"

#include <memory>

#include "app/app_context.hpp"
#include "app/app_data.hpp"
#include "engine/common/state_machine.hpp"

namespace varnox::app {

VoidResult app_setup(platform::AppHandle& app) {
  app.manage(std::make_shared<AppData>());
  app.manage(std::make_shared<engine::EngineStateCell>());
  if (auto* windows = app.windows()) (void)windows->show(kMainWindowLabel);
  return {};
}

}  // namespace varnox::app
