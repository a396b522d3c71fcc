// The application is assembled in the entry point's order: plugins and hooks
// first, then the built-in context, then the event loop. The order is held by
// the Application itself, and what was attached before the build runs inside
// the loop with the directories the context names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/application.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox {
namespace {
using platform::AppHandle;
using platform::Application;
using platform::RunEvent;

// Writes into a trail owned by the test, so that plugin setup, the setup hook and the run events
// land in one list and their order can be compared. The referenced vector must stay alive for as
// long as setup can be called.
class RecordingPlugin : public platform::Plugin {
 public:
  explicit RecordingPlugin(std::vector<std::string>& trail) : trail_(trail) {}
  std::string_view name() const override { return "recording"; }
  VoidResult setup(AppHandle& app) override {
    trail_.push_back("plugin setup in " + app.paths().data_dir.string());
    return {};
  }
  bool invoke(AppHandle&, platform::PluginCall&) override { return false; }

 private:
  std::vector<std::string>& trail_;
};

platform::AppConfig context(const std::string& identifier) {
  platform::AppConfig config;
  config.identifier = identifier;
  config.product_name = "Varnox";
  config.version = "0.0.0";
  return config;
}

TEST(Application, WhatIsAttachedBeforeTheBuildRunsInTheLoopWithTheContextsDirectories) {
  // HOME points into a temporary directory and XDG_DATA_HOME is cleared, so the data directory
  // resolves to .local/share under that HOME, which is what the expected trail spells out.
  testlib::TempDir home("application");
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  const std::string identifier = "cloud.quorlet.varnox.applicationtest" + std::to_string(::getpid());

  // Declared before the application, so it is destroyed after it and outlives the plugin and the
  // hooks that hold a reference to it.
  std::vector<std::string> trail;
  Application application;
  application.add_plugin(std::make_shared<RecordingPlugin>(trail));
  application.on_setup([&](AppHandle&) -> VoidResult {
    trail.push_back("setup hook");
    return {};
  });
  // Before the build there is no context, so no directories either.
  EXPECT_TRUE(application.handle().paths().data_dir.empty());
  application.build(context(identifier));

  char name[] = "application_test";
  char* argv[] = {name, nullptr};
  // The loop ends because the Ready branch asks for exit. The 7 passed there must come back as the
  // result of run, after the exit requested and exit events have been delivered.
  const int code = application.run(1, argv, [&](AppHandle& app, RunEvent event) {
    trail.push_back(event == RunEvent::Ready ? "ready" : event == RunEvent::ExitRequested ? "exit requested" : "exit");
    if (event == RunEvent::Ready) app.exit(7);
  });

  EXPECT_EQ(code, 7);
  const std::vector<std::string> expected = {
      "plugin setup in " + (home.path() / ".local/share" / identifier).string(),
      "setup hook", "ready", "exit requested", "exit"};
  EXPECT_EQ(trail, expected);
}

class FailingPlugin : public platform::Plugin {
 public:
  std::string_view name() const override { return "failing"; }
  VoidResult setup(AppHandle&) override { return Err("no database"); }
  bool invoke(AppHandle&, platform::PluginCall&) override { return false; }
};

// Runs in the child process of the death test and turns the result of run into the exit status.
// The setup hook would leave with 3, so a status of 1 also shows that the hook was not reached.
[[noreturn]] void run_with_failing_plugin(const std::string& identifier) {
  Application application;
  application.add_plugin(std::make_shared<FailingPlugin>());
  application.on_setup([](AppHandle&) -> VoidResult {
    std::fprintf(stderr, "setup hook ran\n");
    std::exit(3);
  });
  application.build(context(identifier));
  char name[] = "application_test";
  char* argv[] = {name, nullptr};
  std::exit(application.run(1, argv, {}));
}

// A plugin that cannot be set up ends the start with 1 and says which, before
// the setup hook runs.
TEST(Application, APluginThatFailsToSetUpEndsTheStart) {
  // The threadsafe style starts the test binary again and runs this test from its beginning in the
  // child. The child therefore makes its own temporary home, and its identifier carries its own
  // process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testlib::TempDir home("application-failing");
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  const std::string identifier = "cloud.quorlet.varnox.applicationfailing" + std::to_string(::getpid());
  // The text is matched against what the child wrote to stderr, so both the plugin's name and its
  // error must appear there.
  EXPECT_EXIT(run_with_failing_plugin(identifier), ::testing::ExitedWithCode(1),
              "plugin failing failed to initialize: no database");
}

TEST(Application, AttachingAfterTheBuildOrRunningUnbuiltIsRefused) {
  {
    // The inner scope destroys this application before the next one is constructed, so the two do
    // not exist side by side.
    Application unbuilt;
    char name[] = "application_test";
    char* argv[] = {name, nullptr};
    EXPECT_THROW(unbuilt.run(1, argv, {}), std::logic_error);
  }
  Application application;
  application.build(context("cloud.quorlet.varnox.applicationtest.refused"));
  std::vector<std::string> trail;
  // From here on, each attempt to attach something and the second build must throw
  // std::logic_error, because the application is already built.
  EXPECT_THROW(application.add_plugin(std::make_shared<RecordingPlugin>(trail)), std::logic_error);
  EXPECT_THROW(application.on_command([](AppHandle&, platform::CommandRequest&) { return false; }), std::logic_error);
  EXPECT_THROW(application.on_setup([](AppHandle&) -> VoidResult { return {}; }), std::logic_error);
  EXPECT_THROW(application.on_menu_event([](AppHandle&, const std::string&) {}), std::logic_error);
  EXPECT_THROW(application.on_window_event([](AppHandle&, platform::WindowEvent&) {}), std::logic_error);
  EXPECT_THROW(application.on_second_instance([](AppHandle&, const std::vector<std::string>&, const std::string&) {}),
               std::logic_error);
  EXPECT_THROW(application.build(context("cloud.quorlet.varnox.applicationtest.again")), std::logic_error);
}

}  // namespace
}  // namespace varnox
