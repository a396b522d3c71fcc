// A bare process that starts the core as the application does (ManualProxy,
// the configuration in argv[1], the application directories below argv[2]),
// prints "started <core pid>" and then waits to be killed; when the start
// fails, "state <engine state>" and "failed <error>", and it exits 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app_data.hpp"
#include "core/engine_control.hpp"
#include "core/process_manager.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/app_handle.hpp"
#include "platform/runtime.hpp"

int main(int argc, char** argv) {
  using namespace varnox;
  if (argc != 3) return 2;
  const std::filesystem::path root = argv[2];
  platform::AppHandle app;
  platform::AppPaths paths;
  paths.config_dir = root / "config";
  paths.log_dir = root / "host-logs";
  paths.data_dir = paths.local_data_dir = root / "host-data";
  app.set_paths(paths);
  app.manage(std::make_shared<engine::EngineStateCell>());
  app.manage(std::make_shared<core::AppData>());
  auto started = platform::Runtime::get().block_on(core::start(app, argv[1], engine::ProxyMode::ManualProxy));
  if (!started) {
    std::printf("state %s\n", std::string(engine::snapshot(app).kind()).c_str());
    std::printf("failed %s\n", started.error().c_str());
    return 1;
  }
  std::printf("started %u\n", core::pm_snapshot().pid.value_or(0));
  std::fflush(stdout);
  for (;;) ::pause();
}
