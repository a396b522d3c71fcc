#pragma once
// The real app connected to the stand-in core, for the whole-process
// benchmarks that measure it running: an install folder with the core
// beside the app, a home of its own, a core configuration, and the engine
// started and stopped as the interface does it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_process.hpp"

namespace varnox::bench {

// A temporary install folder holding `app` (this build's executable unless
// named) and the stand-in core as its "sing-box" (the engine runs the core
// beside the executable), with VARNOX_APP pointing the harness at it, and a
// temporary home; `name` tells the runs' folders apart in /tmp.
struct StandInInstall {
  std::filesystem::path install, home;

  explicit StandInInstall(const std::string& name,
                          const std::filesystem::path& app = varnox::testing::AppProcess::executable()) {
    std::string install_pattern = "/tmp/varnox-bench-" + name + "-app-XXXXXX";
    std::string home_pattern = "/tmp/varnox-bench-" + name + "-home-XXXXXX";
    install = ::mkdtemp(install_pattern.data());
    home = ::mkdtemp(home_pattern.data());
    std::filesystem::copy_file(app, install / "varnox");
    std::filesystem::copy_file(FAKE_SING_BOX_PATH, install / "sing-box");
    ::setenv("VARNOX_APP", (install / "varnox").c_str(), 1);
  }

  std::filesystem::path settings() const { return home / ".local/share/cloud.quorlet.varnox/settings.json"; }
  std::filesystem::path config() const { return home / ".config/cloud.quorlet.varnox/config.json"; }

  void remove() const {
    std::error_code ignored;
    std::filesystem::remove_all(install, ignored);
    std::filesystem::remove_all(home, ignored);
  }
};

// A core configuration: the mixed inbound on `mixed_port`, the control API
// on 127.0.0.1:9191 with `secret`, and, when `group` names nodes, those
// nodes (VLESS to a closed loopback port) in the selector group that the
// home screen reads.
inline nlohmann::json core_config(int mixed_port, const std::string& secret, const std::vector<std::string>& group = {}) {
  using nlohmann::json;
  json outbounds = json::array({{{"type", "direct"}, {"tag", "direct"}}});
  if (!group.empty()) {
    outbounds.push_back({{"type", "selector"}, {"tag", "DoreRudover"}, {"outbounds", group}});
    for (const auto& node : group)
      outbounds.push_back({{"type", "vless"}, {"tag", node}, {"server", "127.0.0.1"}, {"server_port", 9}});
  }
  return json{{"log", {{"level", "info"}}},
              {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                         {"listen_port", mixed_port}}})},
              {"outbounds", outbounds},
              {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", secret}}}}}};
}

// The engine's state ("idle", "running", ...), or the whole reply when it has none.
inline std::string engine_kind(varnox::testing::AppProcess& app) {
  auto reply = app.invoke("get_engine_state");
  const auto& kind = reply["ok"]["kind"];
  return kind.is_string() ? kind.get<std::string>() : reply.dump();
}

// Starts the core on `config` in ManualProxy and waits, up to `timeout`, for
// the engine to run. Answers what went wrong, or an empty text once it runs.
inline std::string start_manual(varnox::testing::AppProcess& app, const std::filesystem::path& config,
                                std::chrono::milliseconds timeout) {
  const auto started = app.invoke("start", {{"path", config.string()}, {"mode", "ManualProxy"}});
  if (started != nlohmann::json{{"ok", nullptr}}) return "the core did not start: " + started.dump();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (engine_kind(app) != "running") {
    if (std::chrono::steady_clock::now() > deadline) return "the engine is not running: " + engine_kind(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// Stops the core and waits, up to 10 s, for the engine to be idle.
inline void stop_engine(varnox::testing::AppProcess& app) {
  app.invoke("stop");
  for (int i = 0; i < 100 && engine_kind(app) != "idle"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace varnox::bench
