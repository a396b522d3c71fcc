// Inside an AppImage every desktop tool runs without LD_LIBRARY_PATH. This
// binary runs with APPIMAGE and LD_LIBRARY_PATH set in its environment (see
// CMakeLists.txt); the AppImage flag is decided once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sysproxy/linux.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tool_sandbox.hpp"

namespace varnox::sysproxy {
namespace {

using testing::ToolSandbox;

TEST(AppImage, NoToolSeesLdLibraryPath) {
  ASSERT_NE(std::getenv("APPIMAGE"), nullptr) << "run through ctest, which sets APPIMAGE";
  ToolSandbox sandbox;
  sandbox.set_env("LD_LIBRARY_PATH", "/opt/appimage/usr/lib");
  ASSERT_TRUE(linux::IS_APPIMAGE);
  for (const char* tool : {"gsettings", "kreadconfig5", "kwriteconfig5"}) sandbox.recording_wrapper(tool);
  sandbox.recording_wrapper("kreadconfig6", "kreadconfig5");
  sandbox.recording_wrapper("kwriteconfig6", "kwriteconfig5");
  const Sysproxy proxy{true, "127.0.0.1", 7890, "localhost,::1"};

  // GNOME, KDE 5 and KDE 6, each a set then a read.
  ASSERT_TRUE(proxy.set_system_proxy());
  ASSERT_TRUE(Sysproxy::get_system_proxy());
  sandbox.set_env("XDG_CURRENT_DESKTOP", "KDE");
  ASSERT_TRUE(proxy.set_system_proxy());
  ASSERT_TRUE(Sysproxy::get_system_proxy());
  sandbox.set_env("KDE_SESSION_VERSION", "6");
  ASSERT_TRUE(proxy.set_system_proxy());
  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, proxy);

  // Once decided, the flag stays for the life of the process.
  sandbox.unset_env("APPIMAGE");
  ASSERT_TRUE(Sysproxy::get_enable());

  auto runs = sandbox.runs();
  for (const char* tool : {"gsettings", "kreadconfig5", "kwriteconfig5", "kreadconfig6", "kwriteconfig6"}) {
    EXPECT_FALSE(sandbox.runs_of(tool).empty()) << tool;
  }
  EXPECT_EQ(runs.size(), (8u + 8u) + (5u + 5u) + (5u + 5u) + 1u);
  for (const auto& run : runs) EXPECT_FALSE(run.saw_ld_library_path) << run.tool;
  EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/opt/appimage/usr/lib");  // our own environment is untouched
}

}  // namespace
}  // namespace varnox::sysproxy
