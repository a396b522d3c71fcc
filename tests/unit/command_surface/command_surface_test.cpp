// The command surface as a whole: exactly the 29 names, each reachable, and
// the twelve that must run on the main thread marked so.
#include <gtest/gtest.h>

#include <set>

#include "lib/router.hpp"

namespace varnox::lib {
namespace {

// Holds the expected command names in two sets, split by the thread each must run on, and compares
// the router's table with them in both directions. The walk over the table catches an unknown,
// repeated or misplaced entry, and the lookups then show that find_command reaches each expected
// name. Adding a command, or moving one between threads, means changing the sets and the counts
// together.
const std::set<std::string> kMain = {
    "get_engine_state", "clear_engine_error", "prestart_check", "kill_orphans",  "read_logs",   "get_pending_deep_link",
    "get_app_version",  "get_app_paths",      "get_tray_icon",  "open_devtools", "open_directory", "set_native_window_theme"};
const std::set<std::string> kRuntime = {
    "read_effective_config", "is_running",          "start",        "stop",
    "reload_config",         "engine_ensure_installed", "engine_probe", "fetch_config_with_optimal_dns",
    "get_optimal_local_dns_server", "verify_deep_link_url", "check_captive_portal_status", "get_captive_redirect_url",
    "open_browser",          "ping_google",         "get_lan_ip",   "create_window",
    "version"};

TEST(CommandSurface, HasExactlyThe29CommandsOnTheirThreads) {
  // A set drops duplicates silently, so a name typed twice above would show up here as a short
  // count.
  ASSERT_EQ(kMain.size(), 12u);
  ASSERT_EQ(kRuntime.size(), 17u);
  std::set<std::string> listed;
  for (const auto& command : command_table()) {
    const std::string name(command.name);
    EXPECT_TRUE(listed.insert(name).second) << "listed twice: " << name;
    if (kMain.count(name)) {
      EXPECT_EQ(command.runs_on, RunsOn::Main) << name;
      EXPECT_TRUE(bool(command.main_body)) << name;
    } else {
      EXPECT_TRUE(kRuntime.count(name)) << "not a command of the surface: " << name;
      EXPECT_EQ(command.runs_on, RunsOn::Runtime) << name;
      EXPECT_TRUE(bool(command.runtime_body)) << name;
    }
  }
  // 12 + 17: with no repeats and no strangers, a full count means that no expected name is
  // missing.
  EXPECT_EQ(listed.size(), 29u);
  for (const auto& names : {kMain, kRuntime}) {
    for (const auto& name : names) {
      const Command* found = find_command(name);
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(found->name, name);
    }
  }
  // Lookup must be exact: other case, a trailing space, a suffix, nothing and a cut-off name all
  // miss.
  for (const char* near : {"Version", "version ", "get_app_version2", "", "create_windo"})
    EXPECT_EQ(find_command(near), nullptr) << near;
}

}  // namespace
}  // namespace varnox::lib
