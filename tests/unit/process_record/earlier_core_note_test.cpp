// The note of an earlier run's core is read at start-up from a file that
// anything may have replaced: only a small regular file parsed within the
// depth bound names a core, and reading never waits on what sits there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/earlier_core.hpp"
#include "platform/app_handle.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::core {
namespace {

namespace fs = std::filesystem;

std::string note_text(const std::string& extra = "") {
  return R"({"pid":4242,"start_time":77,"exe":"/opt/varnox/sing-box","uid":1000,"run_pid":1)" + extra + "}";
}

std::string nested_member(std::size_t levels) {
  return R"(,"x":)" + std::string(levels, '[') + std::string(levels, ']');
}

TEST(EarlierCoreNote, OnlyASmallRegularFileWithinTheDepthBoundNamesACore) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& note, const testlib::TempDir& dir)> place;
    bool names_core;
  };
  const Case cases[] = {
      {"a note as a run writes it",
       [](const fs::path& note, const testlib::TempDir& dir) { dir.write(note.lexically_relative(dir.path()), note_text()); },
       true},
      {"a note padded to just under the size bound",
       [](const fs::path& note, const testlib::TempDir& dir) {
         dir.write(note.lexically_relative(dir.path()), note_text() + std::string(16 * 1024 - note_text().size(), ' '));
       },
       true},
      {"a note grown past the size bound",
       [](const fs::path& note, const testlib::TempDir& dir) {
         dir.write(note.lexically_relative(dir.path()), note_text() + std::string(16 * 1024, ' '));
       },
       false},
      {"a note whose extra member nests 511 levels (512 with the note)",
       [](const fs::path& note, const testlib::TempDir& dir) {
         dir.write(note.lexically_relative(dir.path()), note_text(nested_member(511)));
       },
       true},
      {"a note whose extra member nests 512 levels (513 with the note)",
       [](const fs::path& note, const testlib::TempDir& dir) {
         dir.write(note.lexically_relative(dir.path()), note_text(nested_member(512)));
       },
       false},
      {"a link to a valid note",
       [](const fs::path& note, const testlib::TempDir& dir) {
         const auto target = dir.write("elsewhere/note.json", note_text());
         fs::create_symlink(target, note);
       },
       false},
      {"a directory", [](const fs::path& note, const testlib::TempDir&) { fs::create_directories(note); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    fs::create_directories(dir / "data");
    platform::AppPaths paths;
    paths.local_data_dir = dir / "data";
    platform::AppHandle app;
    app.set_paths(paths);
    c.place(dir / "data/core-process.json", dir);

    const auto core = read_core_of_earlier_run(app);
    EXPECT_EQ(core.has_value(), c.names_core);
    if (core && c.names_core) {
      EXPECT_EQ(core->pid, 4242);
      EXPECT_EQ(core->start_time, 77u);
      EXPECT_EQ(core->exe, "/opt/varnox/sing-box");
      EXPECT_EQ(core->uid, 1000u);
    }
  }
}

// A FIFO with no writer used to hold the reading worker in open() for good.
TEST(EarlierCoreNote, AFifoInItsPlaceDoesNotBlockTheReader) {
  testlib::TempDir dir;
  fs::create_directories(dir / "data");
  const fs::path note = dir / "data/core-process.json";
  ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
  platform::AppPaths paths;
  paths.local_data_dir = dir / "data";
  auto app = std::make_shared<platform::AppHandle>();
  app->set_paths(paths);

  auto answered = std::make_shared<std::promise<bool>>();
  auto answer = answered->get_future();
  std::thread([app, answered] { answered->set_value(read_core_of_earlier_run(*app).has_value()); }).detach();
  const bool returned = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) {
    // Let the blocked reader go (a writer appears, writes nothing, leaves),
    // so the test ends either way.
    const int writer = ::open(note.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    answer.wait();
  }
  EXPECT_TRUE(returned) << "reading the note waited for a writer of the FIFO";
  EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace varnox::core
