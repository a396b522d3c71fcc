// engine_ensure_installed and engine_probe against files in a temp directory.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/linux/helper_commands.hpp"

namespace varnox::engine {
namespace {

namespace fs = std::filesystem;

// Drives one coroutine to its end on an io_context of its own, so a plain test body can call the
// async functions. `io.run()` returns once the coroutine has finished and no work is left, so
// `get()` doesn't wait; it returns the result or rethrows an exception that escaped the coroutine.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

class HelperPresence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory; the
    // `remove_all` below clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("varnox-helper-presence-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HelperPresence, MissingHelper) {
  std::string path = (dir_ / "varnox-tun-helper").string();
  auto ensured = run(engine_ensure_installed(path));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), path + " not found — is the Varnox package installed?");
  auto probed = run(engine_probe(path));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), path + " missing");
}

// Only existence counts: the file holds plain text and its mode is owner-read alone, with no
// execute bit, yet both checks accept it.
TEST_F(HelperPresence, AnyExistingFileCountsEvenNotExecutable) {
  auto helper = dir_ / "varnox-tun-helper";
  std::ofstream(helper) << "not even a program";
  fs::permissions(helper, fs::perms::owner_read);
  EXPECT_TRUE(run(engine_ensure_installed(helper.string())));
  auto probed = run(engine_probe(helper.string()));
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, "available");
}

TEST_F(HelperPresence, LinksAreFollowed) {
  auto target = dir_ / "real-helper";
  std::ofstream(target) << "#!/bin/sh\n";
  fs::create_symlink(target, dir_ / "linked");
  // A symlink can be created without its target existing; "nowhere" is never made, so following
  // this link ends at nothing and both checks must fail.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(run(engine_probe((dir_ / "linked").string())).value_or(""), "available");
  EXPECT_FALSE(run(engine_probe((dir_ / "dangling").string())));
  EXPECT_FALSE(run(engine_ensure_installed((dir_ / "dangling").string())));
}

TEST(HelperPresenceDefault, ProductPathIsTheInstalledOne) {
  // Outcome depends on the machine; the error names the installed path.
  auto probed = run(engine_probe());
  if (!probed) {
    EXPECT_EQ(probed.error(), "/usr/lib/Varnox/varnox-tun-helper missing");
  }
  auto ensured = run(engine_ensure_installed());
  if (!ensured) {
    EXPECT_EQ(ensured.error(), "/usr/lib/Varnox/varnox-tun-helper not found — is the Varnox package installed?");
  }
  // Whichever way the machine is set up, the two checks must agree on whether the helper is there.
  EXPECT_EQ(probed.has_value(), ensured.has_value());
}

}  // namespace
}  // namespace varnox::engine
