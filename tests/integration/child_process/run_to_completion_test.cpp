// Blocking runs and detached launches against real programs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/child_process_detail.hpp"

namespace varnox::platform {
namespace {

namespace fs = std::filesystem;

// An exited child keeps its /proc entry as a zombie until it is reaped, so false means reaped, not
// merely exited.
bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Polls for about 10 s (1000 waits of 10 ms), then looks once more, so a process that goes during
// the last wait still counts as gone.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 1000 && process_exists(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_exists(pid);
}

// Runs each TEST_P twice: true leaves pidfd enabled, false disables it for the length of the test.
class RunToCompletionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::set_pidfd_disabled_for_tests(!GetParam()); }
  // Switches pidfd back on whatever the parameter was, so the plain TEST cases don't inherit the
  // disabled setting.
  void TearDown() override { detail::set_pidfd_disabled_for_tests(false); }
};

TEST_P(RunToCompletionTest, CapturesBothOutputsAndExitCode) {
  auto out = run_to_completion(CommandSpec{"sh", {"-c", "echo to-out; printf 'to-err\\n' >&2; printf partial; exit 7"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "to-out\npartial");
  EXPECT_EQ(out->stderr_text, "to-err\n");
  EXPECT_EQ(out->code, 7);
  EXPECT_FALSE(out->success());
}

TEST_P(RunToCompletionTest, SignalledProgramHasNoCode) {
  // The shell signals itself ($$ is its own pid), so it ends by SIGTERM and has no exit status to
  // report.
  auto out = run_to_completion(CommandSpec{"sh", {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, std::nullopt);
  EXPECT_EQ(out->signal, SIGTERM);
}

TEST_P(RunToCompletionTest, StdinIsEmpty) {
  // cat would wait forever on an inherited terminal or pipe.
  auto out = run_to_completion(CommandSpec{"cat", {}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_TRUE(out->success());
}

TEST_P(RunToCompletionTest, MissingProgramFailsWithSystemErrorText) {
  auto out = run_to_completion(CommandSpec{"varnox-no-such-program", {}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

TEST_P(RunToCompletionTest, LargeOutputOnBothStreams) {
  // Each stream gets 288894 bytes, more than a default 64 KiB Linux pipe holds. Reading stdout to
  // its end before touching stderr would deadlock, as the shell would block on the second seq with
  // stdout still open.
  auto out = run_to_completion(CommandSpec{"sh", {"-c", "seq 1 50000; seq 1 50000 >&2"}});
  ASSERT_TRUE(out) << out.error();
  std::string expected;
  for (int i = 1; i <= 50000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(out->stdout_text, expected);
  EXPECT_EQ(out->stderr_text, expected);
}

TEST(RunToCompletion, GrandchildHoldingPipesDoesNotBlockTheCaller) {
  // The background sleep inherits both pipes and keeps them open for 30 s after the shell exits,
  // so waiting for end of file would stall the run. The shell prints the sleep's pid for the check
  // below.
  auto out = run_to_completion(CommandSpec{"sh", {"-c", "sleep 30 & echo $!"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0);
  pid_t grandchild = std::stoi(out->stdout_text);
  EXPECT_TRUE(process_exists(grandchild)) << "the run waited for the grandchild";
  ::kill(grandchild, SIGKILL);
}

TEST(RunToCompletion, PathSetByTheCommandIsSearched) {
  auto dir = fs::temp_directory_path() / ("varnox-proc-path-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner block closes the stream, so the script is flushed and no longer open for writing
    // when it is executed.
    std::ofstream script(dir / "varnox-only-here");
    script << "#!/bin/sh\necho found-on-command-path\n";
  }
  fs::permissions(dir / "varnox-only-here", fs::perms::owner_all);
  CommandSpec command{"varnox-only-here", {}};
  // The directory is only on the command's own PATH, so the script is found only if the lookup
  // uses that value.
  command.env["PATH"] = dir.string() + ":/usr/bin:/bin";
  auto out = run_to_completion(command);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "found-on-command-path\n");

  // The script still exists here; only the search path changes.
  command.env["PATH"] = "/nonexistent";
  auto missing = run_to_completion(command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(ExitWatch, RunToCompletionTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "pidfd" : "waitpid"; });

TEST(SpawnDetached, RunsAndIsReaped) {
  auto marker = fs::temp_directory_path() / ("varnox-proc-detached-" + std::to_string(::getpid()));
  fs::remove(marker);
  // The pid goes to a temporary name first and is then renamed, so once the marker exists it
  // already holds the whole pid.
  ASSERT_TRUE(spawn_detached(CommandSpec{"sh", {"-c", "echo $$ > " + marker.string() + ".tmp && mv " +
                                                          marker.string() + ".tmp " + marker.string()}}));
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  pid_t pid = 0;
  std::ifstream(marker) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_gone(pid)) << "detached child left as a zombie";
  fs::remove(marker);
}

TEST(SpawnDetached, MissingProgram) {
  auto result = spawn_detached(CommandSpec{"varnox-no-such-program", {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST(ErrorText, Forms) {
  // The first form appends the error number, the second gives the bare message.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(strerror_text(ESRCH), "No such process");
}

}  // namespace
}  // namespace varnox::platform
