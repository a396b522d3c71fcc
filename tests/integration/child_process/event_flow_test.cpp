// How a child's events flow to a consumer: whole batches in order, and the
// bounded queue that stops reading the child's pipes while the consumer is
// behind, without holding back its reaping or its termination.
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"

namespace varnox::platform {
namespace {

namespace fs = std::filesystem;
using Kind = CommandEvent::Kind;
using namespace std::chrono_literals;

class EventFlowTest : public ::testing::Test {
 protected:
  EventFlowTest() {
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
    dir_ = fs::temp_directory_path() / ("varnox-event-flow-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~EventFlowTest() override {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    fs::remove_all(dir_);
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  SpawnedChild spawn(std::string script) {
    auto child = spawn_child(CommandSpec{"sh", {"-c", std::move(script)}}, executor());
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  // Every batch up to the end of the stream.
  std::vector<std::vector<CommandEvent>> batches(CommandEvents& events) {
    auto collect = [](CommandEvents events) -> asio::awaitable<std::vector<std::vector<CommandEvent>>> {
      std::vector<std::vector<CommandEvent>> all;
      for (auto batch = co_await events.next_batch(); !batch.empty(); batch = co_await events.next_batch())
        all.push_back(std::move(batch));
      co_return all;
    };
    return asio::co_spawn(io_, collect(events), asio::use_future).get();
  }

  std::optional<CommandEvent> next(CommandEvents& events) {
    return asio::co_spawn(io_, events.next(), asio::use_future).get();
  }

  static bool gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      if (!fs::exists("/proc/" + std::to_string(pid))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread threads_[2];
};

std::vector<CommandEvent> flatten(const std::vector<std::vector<CommandEvent>>& batches) {
  std::vector<CommandEvent> all;
  for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

TEST_F(EventFlowTest, BatchesKeepOrderEndWithTerminatedAndMixWithNext) {
  // seq writes in blocks, so chunks carry many lines; the last line has no "\n".
  auto child = spawn("seq 1 20000; printf 'no newline'");
  auto first = next(child.events);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "1");
  const auto rest = batches(child.events);
  std::size_t largest = 0;
  for (const auto& batch : rest) {
    EXPECT_FALSE(batch.empty());
    largest = std::max(largest, batch.size());
  }
  EXPECT_GT(largest, 1u);
  const auto all = flatten(rest);
  ASSERT_EQ(all.size(), 20001u);  // lines 2..20000, the partial line, Terminated
  for (std::size_t i = 0; i + 2 < all.size(); ++i) {
    ASSERT_EQ(all[i].kind, Kind::Stdout);
    ASSERT_EQ(all[i].text, std::to_string(i + 2));
  }
  EXPECT_EQ(all[all.size() - 2].text, "no newline");
  EXPECT_EQ(all.back().kind, Kind::Terminated);
  EXPECT_EQ(all.back().code, 0);
  EXPECT_TRUE(batches(child.events).empty());  // the end stays the end
}

// 16 MiB of 100-byte lines, far beyond the queue's limit plus a pipe.
constexpr std::size_t kFloodLines = 16 * 1024 * 1024 / 100;
std::string flood_script(const fs::path& done_marker) {
  return "yes " + std::string(99, 'x') + " | head -n " + std::to_string(kFloodLines) + "; touch '" +
         done_marker.string() + "'";
}

TEST_F(EventFlowTest, ALineWithoutEndIsCutAtTheBoundAndHandedOnInPieces) {
  // 3 MiB and 10 bytes without a line feed on stderr, then two ended lines;
  // stdout has one exactly at the bound, which stays whole.
  auto child = spawn("head -c 3145738 /dev/zero | tr '\\0' a >&2; printf '\\nend\\n' >&2; "
                     "head -c 1048576 /dev/zero | tr '\\0' b; echo; echo after");
  std::vector<std::string> err;
  std::vector<std::string> out;
  for (const auto& event : flatten(batches(child.events))) {
    if (event.kind == Kind::Stderr) err.push_back(event.text);
    if (event.kind == Kind::Stdout) out.push_back(event.text);
  }
  ASSERT_EQ(err.size(), 5u);
  // Compared by size and content, so that a failure does not print megabytes.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(err[i].size(), kMaxLineBytes) << i;
    EXPECT_EQ(err[i].find_first_not_of('a'), std::string::npos) << i;
  }
  EXPECT_EQ(err[3], std::string(10, 'a'));
  EXPECT_EQ(err[4], "end");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), kMaxLineBytes);
  EXPECT_EQ(out[0].find_first_not_of('b'), std::string::npos);
  EXPECT_EQ(out[1], "after");
}

TEST_F(EventFlowTest, LineBlocksCarryTheSameLinesInFewerEvents) {
  CommandSpec spec{"sh", {"-c", "seq 1 50000; printf 'tail'; head -c 1048580 /dev/zero | tr '\\0' c; echo; echo end"}};
  spec.line_blocks = true;
  auto child = spawn_child(spec, executor());
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> lines;
  std::size_t events = 0;
  for (const auto& event : flatten(batches(child->events))) {
    if (event.kind != Kind::Stdout) continue;
    ++events;
    for (std::size_t start = 0;;) {
      const auto end = event.text.find('\n', start);
      lines.push_back(event.text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // 50000 numbers; "tail" joined to the long line, cut at the bound; "end".
  ASSERT_EQ(lines.size(), 50003u);
  for (std::size_t i = 0; i < 50000; ++i) ASSERT_EQ(lines[i], std::to_string(i + 1));
  EXPECT_EQ(lines[50000].size(), kMaxLineBytes);
  EXPECT_EQ(lines[50000].substr(0, 5), "tailc");
  EXPECT_EQ(lines[50001], "cccccccc");
  EXPECT_EQ(lines[50002], "end");
  EXPECT_LT(events, 200u) << "one event per line";
}

// The consumer hands every text back at once, so reads land in buffers that
// still hold earlier bytes: lines of changing lengths, a line cut at the bound
// and an unfinished last line must come out exactly as written all the same.
TEST_F(EventFlowTest, LineBlocksStayExactWhenTheConsumerRecyclesTheirTexts) {
  CommandSpec spec{"sh",
                   {"-c",
                    "awk 'BEGIN { for (i = 1; i <= 40000; i++) { s = i \":\"; while (length(s) < i % 173) s = s \"x\"; "
                    "print s } }'; printf 'tail'; head -c 1048580 /dev/zero | tr '\\0' c; echo; printf last"}};
  spec.line_blocks = true;
  auto child = spawn_child(spec, executor());
  ASSERT_TRUE(child) << child.error();
  auto collect = [](CommandEvents events) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    for (auto batch = co_await events.next_batch(); !batch.empty(); batch = co_await events.next_batch()) {
      for (auto& event : batch) {
        if (event.kind != Kind::Stdout) continue;
        for (std::size_t start = 0;;) {
          const auto end = event.text.find('\n', start);
          lines.push_back(event.text.substr(start, end == std::string::npos ? std::string::npos : end - start));
          if (end == std::string::npos) break;
          start = end + 1;
        }
        events.recycle(std::move(event.text));
      }
    }
    co_return lines;
  };
  const auto lines = asio::co_spawn(executor(), collect(std::move(child->events)), asio::use_future).get();
  ASSERT_EQ(lines.size(), 40003u);
  for (std::size_t i = 1; i <= 40000; ++i) {
    std::string expected = std::to_string(i) + ":";
    if (expected.size() < i % 173) expected.resize(i % 173, 'x');
    ASSERT_EQ(lines[i - 1], expected) << "line " << i;
  }
  EXPECT_EQ(lines[40000].size(), kMaxLineBytes);
  EXPECT_EQ(lines[40000].substr(0, 5), "tailc");
  EXPECT_EQ(lines[40001], "cccccccc");
  EXPECT_EQ(lines[40002], "last");
}

TEST_F(EventFlowTest, SlowConsumerHoldsTheChildBackThenGetsEverything) {
  const auto done = dir_ / "done";
  auto child = spawn(flood_script(done));
  std::this_thread::sleep_for(700ms);
  // Nobody read: the child is stuck writing instead of our queue growing.
  EXPECT_FALSE(fs::exists(done));
  const auto all = flatten(batches(child.events));
  ASSERT_EQ(all.size(), kFloodLines + 1);
  for (std::size_t i = 0; i < kFloodLines; ++i) ASSERT_EQ(all[i].text.size(), 99u) << i;
  EXPECT_EQ(all.back().kind, Kind::Terminated);
  EXPECT_EQ(all.back().code, 0);
  EXPECT_TRUE(fs::exists(done));
}

TEST_F(EventFlowTest, ChildKilledWhileHeldBackIsReapedAndTerminationFollowsItsOutput) {
  auto spawned = spawn_child(CommandSpec{"yes", {}}, executor());
  ASSERT_TRUE(spawned) << spawned.error();
  std::this_thread::sleep_for(300ms);
  const pid_t pid = spawned->handle->pid();
  ASSERT_TRUE(spawned->handle->kill());
  // Reaped with nobody consuming.
  EXPECT_TRUE(gone(pid));
  const auto all = flatten(batches(spawned->events));
  ASSERT_GT(all.size(), 1000u);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    ASSERT_EQ(all[i].kind, Kind::Stdout) << i;
    // The last line may be cut by the kill; every other one is whole.
    if (i + 2 < all.size()) {
      ASSERT_EQ(all[i].text, "y") << i;
    }
  }
  EXPECT_EQ(all.back().kind, Kind::Terminated);
  EXPECT_EQ(all.back().signal, 9);
}

TEST_F(EventFlowTest, DroppedEventsReleaseAHeldBackChild) {
  const auto done = dir_ / "done";
  auto child = spawn(flood_script(done));
  const pid_t pid = child.handle->pid();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(done));
  { CommandEvents dropped = std::move(child.events); }
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(fs::exists(done));
}

}  // namespace
}  // namespace varnox::platform
