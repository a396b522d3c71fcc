// The application log's line layout, its filter and its outputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "log_test_support.hpp"
#include "platform/log.hpp"
#include "platform/log_format.hpp"

namespace varnox::log::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Sends records through the log's free functions and compares the exact text that arrives in the
// file and on standard output. Those functions share one process-wide log, so a test calls
// configure with the fixture's directory and clock, or reset, before it logs. The fixed clock
// makes whole lines predictable, down to the stamp. A capture has to begin before the logging call
// and be collected before the next one on the same stream, because gtest permits one capture per
// stream at a time.
constexpr std::string_view kSetup = "quorlet_sing_box_lib::app::setup";

using LogLineTest = LogFixture;

TEST_F(LogLineTest, EachLevelIsOneLineInBothOutputs) {
  configure(config());
  CaptureStdout();
  info(kSetup, "[startup] silent={}", false);
  warn("quorlet_sing_box_lib::core::monitor", "core exited: {}", 1);
  error("quorlet_sing_box_lib::core::stop", "失败 {}", "x");
  const std::string out = GetCapturedStdout();

  // One literal serves both outputs, so the file and the stream must agree byte for byte. The
  // non-ASCII text and the argument put in for {} arrive unchanged.
  const std::string expected =
      "[2026-01-31][23:59:07][INFO][quorlet_sing_box_lib::app::setup] [startup] silent=false\n"
      "[2026-01-31][23:59:07][WARN][quorlet_sing_box_lib::core::monitor] core exited: 1\n"
      "[2026-01-31][23:59:07][ERROR][quorlet_sing_box_lib::core::stop] 失败 x\n";
  EXPECT_EQ(log_file(), expected);
  EXPECT_EQ(out, expected);
}

TEST_F(LogLineTest, AValueWithALineBreakCannotForgeARecord) {
  configure(config());
  CaptureStdout();
  // An address from a deep link that tries to add a record of its own.
  info(kSetup, "[deep-link] url={}",
       "https://h.test/a\n[2026-01-31][23:59:07][ERROR][quorlet_sing_box_lib::core] forged\r\x1b[2J\x7f"
       "\xC2\x85\xE2\x80\xA8\ttab \xE4\xB8\xAD");
  const std::string out = GetCapturedStdout();
  const std::string expected =
      "[2026-01-31][23:59:07][INFO][quorlet_sing_box_lib::app::setup] [deep-link] url=https://h.test/a\\n"
      "[2026-01-31][23:59:07][ERROR][quorlet_sing_box_lib::core] forged\\r\\x1b[2J\\x7f\\u{85}\\u{2028}\ttab "
      "\xE4\xB8\xAD\n";
  EXPECT_EQ(log_file(), expected);
  EXPECT_EQ(out, expected);
}

TEST(EscapeControls, PlainTextIsUnchanged) {
  EXPECT_EQ(escape_controls("plain 中文 text\twith tab"), "plain 中文 text\twith tab");
  EXPECT_EQ(escape_controls("\n"), "\\n");
  // The explicit length keeps the NUL inside the view; built from the bare literal, the view would
  // end after "a".
  EXPECT_EQ(escape_controls(std::string_view("a\0b", 3)), "a\\x00b");
  // A lone lead byte at the end is not a control.
  EXPECT_EQ(escape_controls("x\xC2"), "x\xC2");
}

TEST_F(LogLineTest, StampsUseLocalTimeZeroPadded) {
  // A fixed-offset zone needs no zone database: UTC+8.
  setenv("TZ", "CST-8", 1);
  // The C library rereads TZ here. POSIX offsets count westward, so the minus sign in CST-8 puts
  // local time eight hours ahead of UTC.
  tzset();
  configure(config());
  // Month, day, hour and second all have one digit in local time, so each needs its padding zero:
  // 00:00:05 UTC turns into 08:00:05.
  now_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::seconds{5};  // 00:00:05 UTC
  CaptureStdout();
  info(kSetup, "x");
  const std::string out = GetCapturedStdout();
  // The environment belongs to the whole process. The other tests expect 23:59:07 from a sample
  // time given in UTC, so the zone goes back before the check.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(out, "[2026-03-04][08:00:05][INFO][quorlet_sing_box_lib::app::setup] x\n");
}

// Near misses stand beside matches: a target one byte short of the prefix fails, while further
// text after the full prefix passes, with or without "::".
TEST(LogTargetFilter, AcceptsOnlyBackendAndDeepLinkPrefixes) {
  struct Case {
    std::string_view target;
    bool passes;
  } cases[] = {
      {"quorlet_sing_box_lib", true},
      {"quorlet_sing_box_lib::engine::common::state_machine", true},
      {"quorlet_sing_box_library", true},  // a plain byte prefix test
      {"varnox_platform::deep_link", true},
      {"varnox_platform::deep_link::listener", true},
      {"Quorlet_sing_box_lib::app", false},  // case-sensitive
      {"quorlet_sing_box_li", false},
      {"varnox_platform::http", false},
      {"varnox_platform::deep", false},
      {"hyper::client", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(log_target_filter(c.target), c.passes) << c.target;
}

TEST_F(LogLineTest, FilteredRecordsReachNeitherOutput) {
  configure(config());
  CaptureStdout();
  // Three records are dropped for two reasons. Debug and trace are too low a level even for an
  // accepted target, while the HTTP record has a good level but a refused target.
  debug("quorlet_sing_box_lib::core::monitor", "debug from the backend");
  info("varnox_platform::http", "info from the HTTP client");
  write(Level::Trace, "quorlet_sing_box_lib::core", "trace");
  info("quorlet_sing_box_lib::core::monitor", "kept");
  const std::string out = GetCapturedStdout();

  const std::string kept = "[2026-01-31][23:59:07][INFO][quorlet_sing_box_lib::core::monitor] kept\n";
  EXPECT_EQ(out, kept);
  EXPECT_EQ(log_file(), kept);
  // The same decisions can be asked for without writing a record.
  EXPECT_FALSE(enabled(Level::Debug, "quorlet_sing_box_lib::core::monitor"));
  EXPECT_FALSE(enabled(Level::Info, "varnox_platform::http"));
  EXPECT_TRUE(enabled(Level::Warn, "varnox_platform::deep_link"));
}

TEST_F(LogLineTest, StandardOutputCanBeSwitchedOff) {
  auto settings = config();
  settings.to_stdout = false;
  configure(settings);
  CaptureStdout();
  info(kSetup, "file only");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(log_file(), "[2026-01-31][23:59:07][INFO][quorlet_sing_box_lib::app::setup] file only\n");
}

TEST_F(LogLineTest, BeforeConfigurationEveryTargetGoesToStandardOutput) {
  // Earlier tests may have configured the shared log, so it is put back to its unconfigured state
  // first.
  reset();
  CaptureStdout();
  info("some_library", "early {}", 1);
  debug("some_library", "never");
  const std::string out = GetCapturedStdout();
  // The test's clock comes in through configure, which has not run, so the stamp is unknown and
  // the check searches for the rest of the line.
  EXPECT_NE(out.find("[INFO][some_library] early 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("never"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(LogLineTest, DirectoryCreatedWithParents) {
  // SetUp creates the root alone, so both "nested" and "logs" are missing when configure runs.
  ASSERT_FALSE(std::filesystem::exists(dir_.parent_path()));
  configure(config());
  // No record has been written yet: configure itself creates the file.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "Varnox.log"));
}

TEST_F(LogLineTest, AppendsToAnExistingFile) {
  std::filesystem::create_directories(dir_);
  // The temporary stream closes at the end of this statement, so the line is on disk before
  // configure opens the file.
  std::ofstream(dir_ / "Varnox.log") << "earlier line\n";
  configure(config());
  CaptureStdout();
  info(kSetup, "next");
  GetCapturedStdout();
  EXPECT_EQ(log_file(), "earlier line\n[2026-01-31][23:59:07][INFO][quorlet_sing_box_lib::app::setup] next\n");
}

TEST_F(LogLineTest, DirectoryThatCannotBeCreatedIsReportedAndLoggingGoesOn) {
  // A regular file where a parent directory should be: no one can create it.
  std::ofstream(root_ / "nested") << "not a directory";
  CaptureStderr();
  configure(config());
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("cannot create log directory"), std::string::npos) << err;

  CaptureStdout();
  info(kSetup, "still running");
  EXPECT_EQ(GetCapturedStdout(), "[2026-01-31][23:59:07][INFO][quorlet_sing_box_lib::app::setup] still running\n");
}

TEST_F(LogLineTest, WriteFailureIsReportedOnStandardError) {
  // The log file points at a device that refuses every write (ENOSPC).
  std::filesystem::create_directories(dir_);
  std::filesystem::create_symlink("/dev/full", dir_ / "Varnox.log");
  configure(config());
  CaptureStdout();
  // Capture starts after configure, so the message found below must come from writing a record.
  CaptureStderr();
  info(kSetup, "one");
  info(kSetup, "two");
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  // The second record still reaches standard output, so a failed file write stops neither the call
  // nor later ones.
  EXPECT_NE(out.find("] two\n"), std::string::npos);
}

}  // namespace
}  // namespace varnox::log::testing
