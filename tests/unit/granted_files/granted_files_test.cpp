// The user's file grants outlive a restart, and only as the files they were:
// a recorded path that has become a symbolic link is not granted again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/granted_files.hpp"
#include "platform/plugins/atomic_file.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::platform {
namespace {
namespace fs = std::filesystem;
using testlib::TempDir;

TEST(GrantedRecord, ReadsOnlyAbsolutePathsOfAnArray) {
  EXPECT_EQ(parse_granted_record(R"(["/a/b.json", 3, "rel.json", "/c"])"), (std::vector<fs::path>{"/a/b.json", "/c"}));
  for (const char* text : {"", "{}", "null", "[", "\"x\""}) EXPECT_TRUE(parse_granted_record(text).empty()) << text;
  EXPECT_EQ(parse_granted_record(granted_record_text({"/x y/ü.json", "/z"})), (std::vector<fs::path>{"/x y/ü.json", "/z"}));
}

TEST(GrantedRecord, KeepsEachPathOnceNewestLastAndAtMostTheLimit) {
  EXPECT_EQ(merge_granted({"/a", "/b", "/c"}, {"/a", "/d"}), (std::vector<fs::path>{"/b", "/c", "/a", "/d"}));
  std::vector<fs::path> many;
  for (std::size_t i = 0; i < kMaxRecordedGrants + 5; ++i) many.push_back("/f" + std::to_string(i));
  const auto merged = merge_granted({}, many);
  ASSERT_EQ(merged.size(), kMaxRecordedGrants);
  EXPECT_EQ(merged.front(), fs::path("/f5"));
  EXPECT_EQ(merged.back(), many.back());
}

TEST(GrantedRecord, OnlyRegularFilesAtTheirOwnPathAreGrantableAgain) {
  TempDir dir;
  const fs::path file = fs::canonical(dir.write("sub.json", "{}"));
  const fs::path secret = fs::canonical(dir.write("secret/key", "s"));
  fs::create_symlink(secret, dir / "link.json");
  fs::create_directory_symlink(dir.path(), dir / "via");
  struct Case {
    fs::path path;
    bool grantable;
  };
  const Case cases[] = {{file, true},
                        {dir / "link.json", false},
                        {dir / "via" / "sub.json", false},
                        {dir / "missing.json", false},
                        {dir.path(), false},
                        {"sub.json", false}};
  for (const auto& c : cases) EXPECT_EQ(still_grantable(c.path), c.grantable) << c.path;
}

TEST(GrantedFiles, GrantsAreRecordedAndHandedOutAgainAfterARestart) {
  TempDir dir;
  const fs::path record = dir / "data/granted_files.json";
  const fs::path kept = fs::canonical(dir.write("kept.json", "{}"));
  const fs::path swapped = fs::canonical(dir.write("swapped.json", "{}"));
  const fs::path secret = fs::canonical(dir.write("secret.txt", "s"));

  std::vector<fs::path> sunk;
  set_granted_files_sink([&](const std::vector<fs::path>& files) { sunk.insert(sunk.end(), files.begin(), files.end()); });

  // First run: nothing recorded yet; the user drops two files.
  restore_granted_files(record);
  EXPECT_TRUE(sunk.empty());
  grant_files({kept, dir / "." / "swapped.json"});
  EXPECT_EQ(parse_granted_record(TempDir::read(record)), (std::vector<fs::path>{kept, swapped}));

  // Between runs one of them is replaced by a link to a file never granted.
  fs::remove(swapped);
  fs::create_symlink(secret, swapped);

  // Next run: only the file that is still itself comes back.
  sunk.clear();
  restore_granted_files(record);
  EXPECT_EQ(sunk, (std::vector<fs::path>{kept}));

  // A link dropped by the user is recorded by what it points at, as the scope allows it.
  grant_files({swapped});
  EXPECT_EQ(parse_granted_record(TempDir::read(record)), (std::vector<fs::path>{kept, secret}));
  set_granted_files_sink({});
}

// Two grants at once. The first is held just before its record replaces the
// file until the second grant has finished (or for half a second, when the
// second has to wait for it): neither grant may be lost from the record.
TEST(GrantedFiles, TwoGrantsAtOnceAreBothRecorded) {
  TempDir dir;
  const fs::path record = dir / "data/granted_files.json";
  const fs::path first = fs::canonical(dir.write("first.json", "{}"));
  const fs::path second = fs::canonical(dir.write("second.json", "{}"));
  restore_granted_files(record);

  std::promise<void> second_finished;
  std::shared_future<void> second_done = second_finished.get_future().share();
  std::atomic<int> writes{0};
  set_atomic_write_hook_for_tests([&](const fs::path&) {
    if (writes++ == 0) second_done.wait_for(std::chrono::milliseconds(500));
  });
  std::thread a([&] { grant_files({first}); });
  while (writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread b([&] {
    grant_files({second});
    second_finished.set_value();
  });
  b.join();
  a.join();
  set_atomic_write_hook_for_tests({});

  auto recorded = parse_granted_record(TempDir::read(record));
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<fs::path>{first, second}));
}

}  // namespace
}  // namespace varnox::platform
