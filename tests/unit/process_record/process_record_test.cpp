#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "core/process_manager.hpp"
#include "platform/child_process.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

// The record is process-wide: every test leaves it empty.
class ProcessRecord : public ::testing::Test {
 protected:
  void TearDown() override { acquire()->reset(); }

  // A real child ("sleep 30") whose events are drained on the runtime.
  std::unique_ptr<platform::ChildHandle> spawn_sleeper() {
    platform::CommandSpec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    auto spawned = platform::spawn_child(spec, platform::Runtime::get().executor());
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return nullptr;
    events_ = std::make_unique<platform::CommandEvents>(std::move(spawned->events));
    return std::move(spawned->handle);
  }

  // Waits until the child's event stream has ended (it was reaped).
  void drain_events() {
    platform::Runtime::get().block_on([](platform::CommandEvents* events) -> asio::awaitable<void> {
      while (co_await events->next()) {
      }
    }(events_.get()));
  }

  std::unique_ptr<platform::CommandEvents> events_;
};

// State letter of /proc/<pid>/stat ('S' sleeping, 'Z' zombie), or 0 when gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST_F(ProcessRecord, StartsEmptyAndSnapshotsWithoutAChild) {
  auto empty = pm_snapshot();
  EXPECT_EQ(empty.pid, std::nullopt);
  EXPECT_EQ(empty.alive, std::nullopt);
  EXPECT_EQ(empty.mode, std::nullopt);
  {
    auto guard = acquire();
    EXPECT_FALSE(guard->child);
    EXPECT_FALSE(guard->is_stopping);
    guard->mode = engine::ProxyMode::TunProxy;
  }
  auto with_mode = pm_snapshot();
  EXPECT_EQ(with_mode.pid, std::nullopt);
  EXPECT_EQ(with_mode.alive, std::nullopt);
  EXPECT_EQ(with_mode.mode, engine::ProxyMode::TunProxy);
}

TEST_F(ProcessRecord, SnapshotProbesTheRecordedChild) {
  auto child = spawn_sleeper();
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  {
    auto guard = acquire();
    guard->child = std::move(child);
    guard->mode = engine::ProxyMode::SystemProxy;
  }
  auto running = pm_snapshot();
  EXPECT_EQ(running.pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(running.alive, true);
  EXPECT_EQ(running.mode, engine::ProxyMode::SystemProxy);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  drain_events();
  auto gone = pm_snapshot();
  EXPECT_EQ(gone.pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(gone.alive, false);
}

TEST_F(ProcessRecord, ResetClearsEverythingWithoutSignallingTheChild) {
  auto child = spawn_sleeper();
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  {
    auto guard = acquire();
    guard->child = std::move(child);
    guard->mode = engine::ProxyMode::ManualProxy;
    guard->config_path = "/tmp/config.json";
    guard->is_stopping = true;
    guard->reset();
    EXPECT_FALSE(guard->child);
    EXPECT_EQ(guard->mode, std::nullopt);
    EXPECT_EQ(guard->config_path, std::nullopt);
    EXPECT_FALSE(guard->is_stopping);
  }
  EXPECT_EQ(pm_snapshot().pid, std::nullopt);
  const char state = process_state(pid);  // still alive, not even a zombie
  EXPECT_TRUE(state == 'S' || state == 'R') << state;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  drain_events();
}

}  // namespace
}  // namespace varnox::core
