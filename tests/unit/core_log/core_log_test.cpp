// Core log rotation (age, size, today's file, names), the gzip form, and the
// pruning of the application log's dated predecessors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/core_log.hpp"
#include "platform/log_setup.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Runs log rotation, compression, pruning and the core log's line writer against real files in
// temporary directories. The fixture sends the application log to a directory of its own, so a
// test can read what was reported without that log being among the files under test. A typical
// case creates files of chosen size and age, makes one rotation or pruning call, then checks which
// names are left and what was logged. The writer's test needs no fixture: it builds the expected
// text alongside its writes and compares the two.
class CoreLogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    log::LogConfig config;
    config.directory = applog_.path();
    config.to_stdout = false;
    log::configure(config);
  }
  // Runs before the fixture's members are destroyed, so the log is reset while its directory
  // object still exists.
  void TearDown() override { log::reset(); }

  // A file of `size` bytes (a repeating text), last modified `age` ago.
  fs::path make(const std::string& name, std::uintmax_t size, SysClock::duration age) {
    const auto path = dir_ / name;
    std::string block;
    // Numbered lines make the text compress well yet differ from place to place, so lost or
    // swapped pieces show when it is unpacked.
    for (int i = 0; block.size() < 65536; ++i) block += "INFO[" + std::to_string(i) + "] line of core output\n";
    std::ofstream out(path, std::ios::binary);
    for (std::uintmax_t left = size; left > 0;) {
      // The last write is cut to what is left: a size of 10 writes just "INFO[0] li".
      const auto n = std::min<std::uintmax_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // Closed before the age is set, because flushing buffered bytes later would move the
    // modification time back to now.
    out.close();
    set_age(path, age);
    return path;
  }
  void set_age(const fs::path& path, SysClock::duration age) {
    const auto when = SysClock::now() - age;
    // File times use their own clock, whose epoch may differ from the system clock's, hence the
    // conversion.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  }
  std::string log_text() const { return testlib::TempDir::read(applog_ / std::string(log::kLogFileName)); }

  testlib::TempDir root_{"varnox-core-log"};
  testlib::TempDir applog_{"varnox-core-log-app"};
  // Initialised from root_, so it must stay declared after it.
  fs::path dir_ = root_ / "logs";
};

std::string gunzip(const fs::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  std::string text;
  char buffer[65536];
  // gzread gives 0 at the end and a negative number on error. Either stops the loop, so a damaged
  // file yields a short text that fails the comparison.
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return text;
}

TEST_F(CoreLogRotation, AgeSizeAndNameDecideWhatHappensToEachFile) {
  // Taken once, so the file names and the rotation agree on the day even if midnight passes while
  // the files are written.
  const auto now = SysClock::now();
  const std::string today = core_log_date(now);
  const std::string yesterday = core_log_date(now - 24h);
  const std::string big_today = core_log_file_name(today);
  const std::string big_yesterday = core_log_file_name(yesterday);

  // Well over the size limit, so only its date can keep it from being compressed.
  make(big_today, 10485761 + 4096, 0s);
  // One byte over 10 MiB (10485760). The content is read now because rotation removes this file.
  const auto original = testlib::TempDir::read(make(big_yesterday, 10485761, 24h));
  make("sing-box-2000-01-01-exact.log", 10485760, 24h);
  // Ages of 8 and 6 days lie on either side of the 7-day limit.
  make("sing-box-old.log", 10, 8 * 24h);
  make("sing-box-old.log.gz", 10, 8 * 24h);
  make("sing-box-young.log.gz", 10, 6 * 24h);
  // Big and old enough for both rules, so these two survive by name alone.
  make("sing-boxfoo.log", 10485761, 30 * 24h);
  make("other.log", 10485761, 30 * 24h);
  make("sing-box-notes.txt", 10, 30 * 24h);

  rotate_core_logs(dir_, now, today);

  std::map<std::string, bool> expected = {
      {big_today, true},                      // today's file is never compressed
      {big_yesterday, false},                 // compressed, then removed
      {big_yesterday + ".gz", true},
      {"sing-box-2000-01-01-exact.log", true},  // exactly 10 MiB stays
      {"sing-box-2000-01-01-exact.log.gz", false},
      {"sing-box-old.log", false},            // older than 7 days
      {"sing-box-old.log.gz", false},
      {"sing-box-young.log.gz", true},
      {"sing-boxfoo.log", true},              // not "sing-box-"
      {"other.log", true},
      {"sing-box-notes.txt", true},
  };
  for (const auto& [name, present] : expected) EXPECT_EQ(fs::exists(dir_ / name), present) << name;

  EXPECT_EQ(gunzip(dir_ / (big_yesterday + ".gz")), original);
  const std::string log = log_text();
  // The newline matters: without it, the message for the .gz file would match this search too.
  EXPECT_NE(log.find("Removed old sing-box log: sing-box-old.log\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Removed old sing-box log: sing-box-old.log.gz\n"), std::string::npos);
  EXPECT_NE(log.find("Compressed sing-box log to: " + (dir_ / (big_yesterday + ".gz")).string()), std::string::npos);
}

TEST_F(CoreLogRotation, GzipHeaderCarriesNoNameCommentExtraOrTime) {
  const auto source = make("sing-box-x.log", 100000, 0s);
  ASSERT_TRUE(gzip_file(source, dir_ / "x.gz"));
  const std::string bytes = testlib::TempDir::read(dir_ / "x.gz");
  // A gzip file has at least a 10-byte header and an 8-byte trailer; stopping here also keeps the
  // indexing below in range.
  ASSERT_GE(bytes.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  // Plain char may be signed, and 0x8b would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_EQ(bytes[2], 8);  // deflate
  EXPECT_EQ(bytes[3], 0);  // FLG: no name, comment, extra, header CRC
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));  // MTIME
  // The source is still there: gzip_file leaves it alone, and removing it is a separate step of
  // the rotation.
  EXPECT_EQ(gunzip(dir_ / "x.gz"), testlib::TempDir::read(source));
  // An unreadable source leaves no claim of success.
  EXPECT_FALSE(gzip_file(dir_ / "missing.log", dir_ / "missing.log.gz"));
}

TEST_F(CoreLogRotation, MissingDirectoryIsSkipped) {
  rotate_core_logs(dir_ / "absent", SysClock::now(), "2024-01-01");
  cleanup_old_varnox_logs_in(dir_ / "absent", SysClock::now());
  EXPECT_EQ(log_text().find("Removed"), std::string::npos);
}

TEST_F(CoreLogRotation, OldApplicationLogsArePrunedButNeverTheLiveOne) {
  make("Varnox_2024-01-01_10-00-00.log", 10, 8 * 24h);
  make("Varnox_recent.log", 10, 6 * 24h);
  // Far past the age limit; the name without an underscore and date is what spares it.
  make("Varnox.log", 10, 60 * 24h);
  make("Varnox_2024.txt", 10, 60 * 24h);
  make("sing-box-2024-01-01.log", 10, 60 * 24h);  // not this pruning's business
  platform::AppHandle app;
  platform::AppPaths paths;
  paths.log_dir = dir_;
  app.set_paths(paths);
  cleanup_old_varnox_logs(app);
  EXPECT_FALSE(fs::exists(dir_ / "Varnox_2024-01-01_10-00-00.log"));
  EXPECT_TRUE(fs::exists(dir_ / "Varnox_recent.log"));
  EXPECT_TRUE(fs::exists(dir_ / "Varnox.log"));
  EXPECT_TRUE(fs::exists(dir_ / "Varnox_2024.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "sing-box-2024-01-01.log"));
  EXPECT_NE(log_text().find("Removed old Varnox log: Varnox_2024-01-01_10-00-00.log\n"), std::string::npos);
}

// readdir, except that some calls fail as an unreadable entry does (the
// listing moves past it and reports EIO).
int failing_calls = 0;
dirent* readdir_with_bad_entries(DIR* dir) {
  static int call = 0;
  // The counter advances only while failures remain, and it persists between walks. With 4
  // failures the first walk fails on calls 1, 3, 5 and 7; the second starts at call 8, which
  // succeeds, and fails on 9, 11, 13 and 15.
  if (failing_calls > 0 && ++call % 2 == 1) {
    --failing_calls;
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    errno = EIO;
    return nullptr;
  }
  return ::readdir(dir);
}

TEST_F(CoreLogRotation, AnUnreadableEntryIsSkippedAndTheWalkGoesOn) {
  for (int i = 0; i < 6; ++i) {
    make("sing-box-2024-01-0" + std::to_string(i) + ".log", 10, 9 * 24h);
    make("Varnox_2024-01-0" + std::to_string(i) + "_10-00-00.log", 10, 9 * 24h);
  }
  failing_calls = 4;
  rotate_core_logs(dir_, SysClock::now(), "2025-01-01", readdir_with_bad_entries);
  failing_calls = 4;
  cleanup_old_varnox_logs_in(dir_, SysClock::now(), readdir_with_bad_entries);
  EXPECT_TRUE(fs::is_empty(dir_)) << "every old file is gone although the listing failed in between";

  // A listing that keeps failing ends the walk instead of spinning.
  make("sing-box-2024-01-09.log", 10, 9 * 24h);
  // The file is old enough to be removed, so its survival shows that the walk ended without ever
  // seeing it.
  rotate_core_logs(dir_, SysClock::now(), "2025-01-01", [](DIR*) -> dirent* {
    errno = EIO;
    return nullptr;
  });
  EXPECT_TRUE(fs::exists(dir_ / "sing-box-2024-01-09.log"));
}

TEST_F(CoreLogRotation, AFailedPruneSaysWhyInTheSystemsWords) {
  // A directory with that name cannot be removed by a file removal.
  fs::create_directories(dir_ / "Varnox_2024-01-01_10-00-00.log" / "inside");
  // Set after "inside" is created, since adding an entry renews the directory's own modification
  // time.
  set_age(dir_ / "Varnox_2024-01-01_10-00-00.log", 9 * 24h);
  cleanup_old_varnox_logs_in(dir_, SysClock::now());
  EXPECT_NE(log_text().find("Failed to remove old Varnox log Varnox_2024-01-01_10-00-00.log: Directory not empty "
                            "(os error 39)\n"),
            std::string::npos)
      << log_text();
}

TEST(CoreLogFileName, LocalDateInTheName) {
  EXPECT_EQ(core_log_file_name("2024-05-01"), "sing-box-2024-05-01.log");
  const std::string date = core_log_date(SysClock::now());
  ASSERT_EQ(date.size(), 10u);
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[7], '-');
}

}  // namespace
}  // namespace varnox::core


namespace varnox::core {
namespace {

// The core log file: lines in order with one "\n" each, whether they reach the
// file through a flush, a full buffer, a move or the file's end.
TEST(CoreLogFileWrites, LinesArriveInOrderThroughEveryWayOut) {
  testlib::TempDir dir;
  const auto path = dir.path() / "sing-box-2024-05-01.log";
  // Opens the file anew each time, so it sees only what has left the writer's buffer.
  const auto read_all = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string expected = "kept\n";
  std::ofstream(path, std::ios::binary) << "kept\n";  // appended to, never truncated
  {
    auto file = CoreLogFile::open(path);
    ASSERT_TRUE(file) << file.error();
    file->write_line("first");
    file->write_line("");
    file->flush();
    expected += "first\n\n";
    EXPECT_EQ(read_all(), expected);

    // More than a buffer's worth goes out without a flush, still in order.
    for (int i = 0; i < 2000; ++i) {
      // Each line takes 69 to 72 bytes with its newline, about 143,000 bytes for all 2000.
      const std::string line = "INFO[" + std::to_string(i) + "] " + std::string(60, 'x');
      file->write_line(line);
      expected += line + "\n";
    }
    const std::string huge(3 * CoreLogFile::kBufferSize, 'h');
    file->write_line(huge);
    expected += huge + "\n";
    // Only the start is compared, as the tail may still be queued without a flush.
    EXPECT_EQ(read_all().substr(0, 4096), expected.substr(0, 4096));

    // A move carries what is still queued.
    file->write_line("queued before the move");
    expected += "queued before the move\n";
    // From here only moved is written to. It is destroyed before the emptied file object, and a
    // line queued in both would appear twice in the final comparison.
    CoreLogFile moved = std::move(*file);
    moved.write_line("last");
    expected += "last\n";
  }
  // Nothing was flushed explicitly since the first check, so the last lines depend on the
  // destructor writing them out.
  EXPECT_EQ(read_all(), expected);
}

}  // namespace
}  // namespace varnox::core
