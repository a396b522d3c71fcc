// Rotation of the application log file: by size before a record, at start,
// and twice within one second.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "log_test_support.hpp"
#include "platform/log.hpp"

namespace varnox::log::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Fills the log file up to limits computed from the expected lines, then checks which files exist
// and what each one holds. The fixture's clock stands still unless a test moves it, so dated names
// are known in advance and repeated rotations compete for the same name. Standard output is
// captured for the whole of each test, so a test here must not start a capture of that stream
// itself.
constexpr std::string_view kTarget = "quorlet_sing_box_lib::t";

// The line a record of `message` becomes at the sample time.
std::string line(std::string_view message) {
  // The limits below are sums of these lengths. A line is 55 bytes plus the message, so "aaaa"
  // takes 59.
  return fmt::format("[2026-01-31][23:59:07][INFO][{}] {}\n", kTarget, message);
}

// Directory order is unspecified. A set allows the whole listing to be compared, so an unexpected
// extra file fails the test too.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class LogRotationTest : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    CaptureStdout();
  }
  void TearDown() override {
    // The capture has to be closed here, or the one in the next SetUp would abort the run.
    GetCapturedStdout();
    LogFixture::TearDown();
  }
  // The message goes in as an argument, not as the format string, so braces in it would stay plain
  // text.
  void log(std::string_view message) { info(kTarget, "{}", message); }
};

TEST_F(LogRotationTest, RotatesOnlyWhenTheNextRecordWouldExceedTheLimit) {
  const std::string a = line("aaaa"), b = line("bbbbbbbb"), c = line("c");
  configure(config(a.size() + b.size()));  // a and b fit exactly
  log("aaaa");
  log("bbbbbbbb");
  EXPECT_EQ(files_in(dir_), std::set<std::string>{"Varnox.log"});
  // The file holds 59 + 63 = 122 bytes, exactly the limit. Another 56 would exceed it, so the full
  // file is renamed first and c opens the new one.
  log("c");

  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"Varnox.log", "Varnox_2026-01-31_23-59-07.log"}));
  EXPECT_EQ(read_file(dir_ / "Varnox_2026-01-31_23-59-07.log"), a + b);
  EXPECT_EQ(log_file(), c);
}

TEST_F(LogRotationTest, OversizedRecordGoesIntoAnEmptyFileWhole) {
  const std::string big(100, 'x');
  configure(config(50));
  // The line is 155 bytes against a limit of 50. The file is still empty, so rotating would gain
  // nothing and the record is written unsplit.
  log(big);
  EXPECT_EQ(files_in(dir_), std::set<std::string>{"Varnox.log"});
  EXPECT_EQ(log_file(), line(big));
  log("after");
  EXPECT_EQ(read_file(dir_ / "Varnox_2026-01-31_23-59-07.log"), line(big));
  EXPECT_EQ(log_file(), line("after"));
}

TEST_F(LogRotationTest, DatedNameUsesTheTimeOfRotation) {
  configure(config(line("first").size()));
  log("first");
  now_ += std::chrono::hours{1};  // 2026-02-01 00:59:07
  info(kTarget, "second");
  // The name carries the moved clock while the line inside keeps its older stamp. The extra hour
  // crosses midnight, so the date changes as well.
  EXPECT_EQ(read_file(dir_ / "Varnox_2026-02-01_00-59-07.log"), line("first"));
}

TEST_F(LogRotationTest, TwoRotationsInOneSecondKeepBothFiles) {
  // Every record fills the file, so each new one rotates.
  configure(config(line("one").size()));
  log("one");
  log("two");
  // The dated name is already taken by "one", which moves to .bak so that "two" can have it. The
  // plain dated name thus holds the newer file.
  log("three");
  EXPECT_EQ(files_in(dir_), (std::set<std::string>{"Varnox.log", "Varnox_2026-01-31_23-59-07.log",
                                                    "Varnox_2026-01-31_23-59-07.log.bak"}));
  EXPECT_EQ(read_file(dir_ / "Varnox_2026-01-31_23-59-07.log.bak"), line("one"));
  EXPECT_EQ(read_file(dir_ / "Varnox_2026-01-31_23-59-07.log"), line("two"));
  EXPECT_EQ(log_file(), line("three"));
}

TEST_F(LogRotationTest, ThirdRotationInOneSecondOverwritesNothing) {
  configure(config(line("one").size()));
  for (const char* message : {"one", "two", "three", "four"}) log(message);
  EXPECT_EQ(read_file(dir_ / "Varnox_2026-01-31_23-59-07.log.bak"), line("one"));
  // With .bak occupied as well, "two" moves to .bak.1 when "three" takes the dated name.
  EXPECT_EQ(read_file(dir_ / "Varnox_2026-01-31_23-59-07.log.bak.1"), line("two"));
  EXPECT_EQ(read_file(dir_ / "Varnox_2026-01-31_23-59-07.log"), line("three"));
  EXPECT_EQ(log_file(), line("four"));
}

TEST_F(LogRotationTest, FileAtTheLimitIsRotatedAtStart) {
  // At start a file exactly at the limit is rotated, whereas during logging a record may fill it
  // exactly to the limit.
  struct Case {
    std::uintmax_t size;
    bool rotated_at_start;
  } cases[] = {{kLogSizeLimit, true}, {kLogSizeLimit + 10, true}, {kLogSizeLimit - 1, false}};
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The temporary stream creates an empty file, the comma expression yields its path, and
    // resize_file then extends it to the wanted size.
    fs::resize_file((std::ofstream(dir_ / "Varnox.log"), dir_ / "Varnox.log"), c.size);  // sparse

    configure(config());
    const fs::path dated = dir_ / "Varnox_2026-01-31_23-59-07.log";
    EXPECT_EQ(fs::exists(dated), c.rotated_at_start) << c.size;
    if (c.rotated_at_start) {
      EXPECT_EQ(fs::file_size(dated), c.size);
      EXPECT_EQ(fs::file_size(dir_ / "Varnox.log"), 0u);
    }
    // Either way the first record lands alone in a fresh file: below the
    // limit, the record itself pushes the file over it.
    log("first");
    EXPECT_EQ(log_file(), line("first")) << c.size;
    EXPECT_EQ(fs::file_size(dated), c.size);
    // The log lets go of this round's setup before the next one deletes the directory, the same
    // order as in TearDown.
    reset();
  }
}

TEST_F(LogRotationTest, RotationFailureIsReportedAndLoggingGoesOn) {
  configure(config(line("one").size()));
  log("one");
  fs::remove_all(dir_);  // nothing left to rename, nowhere to reopen
  CaptureStderr();
  log("two");
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("cannot rotate"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot open"), std::string::npos) << err;

  // Once the directory is back, records reach a file again.
  fs::create_directories(dir_);
  CaptureStderr();
  log("three");
  GetCapturedStderr();
  // "two" is absent: a record logged while the directory was gone is not kept for later.
  EXPECT_EQ(log_file(), line("three"));
}

}  // namespace
}  // namespace varnox::log::testing
