// The child-process service against real children (sh, seq, cat, sleep),
// with the pidfd path and the waitpid-thread fallback alike.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/child_process_detail.hpp"
#include "platform/paths.hpp"

namespace varnox::platform {
namespace {

using Kind = CommandEvent::Kind;

// An io_context run by two threads, so the session's strand matters.
class Loop {
 public:
  // The threads start in the constructor body, after io_ and the guard are built. The guard keeps
  // run() from returning while there is nothing to do yet.
  Loop() {
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  // Both threads must be joined before io_ is destroyed, and destroying a joinable std::thread
  // would terminate the program. stop() drops handlers still queued, so a test that needs them to
  // run has to drain first.
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Blocks the calling thread on the future while the loop's threads run the coroutine, so it is
  // meant for the test thread. An empty result means the stream has ended.
  std::optional<CommandEvent> next(CommandEvents& events) {
    return asio::co_spawn(io_, events.next(), asio::use_future).get();
  }
  // Every event up to the end of the stream.
  std::vector<CommandEvent> drain(CommandEvents& events) {
    // The lambda captures nothing and takes the events by value, so the coroutine frame owns all
    // it uses and does not depend on the closure object.
    auto collect = [](CommandEvents events) -> asio::awaitable<std::vector<CommandEvent>> {
      std::vector<CommandEvent> all;
      while (auto event = co_await events.next()) all.push_back(std::move(*event));
      co_return all;
    };
    return asio::co_spawn(io_, collect(events), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread threads_[2];
};

CommandSpec sh(std::string script) { return CommandSpec{"sh", {"-c", std::move(script)}}; }

// Keeps the order of events within one kind but drops how the kinds were interleaved.
std::vector<std::string> texts(const std::vector<CommandEvent>& events, Kind kind) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (event.kind == kind) out.push_back(event.text);
  }
  return out;
}

// A zombie still has its /proc entry, so this stays true until the process has been reaped.
bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Waits (bounded) until the process is gone from /proc: reaped, not a zombie.
bool wait_gone(pid_t pid) {
  // At most 1000 rounds of 10 ms, about 10 s. The final check decides the answer, so an exit
  // during the last sleep still counts.
  for (int i = 0; i < 1000 && process_exists(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_exists(pid);
}

// The parameter is true for the pidfd path and false for the waitpid thread. The switch is global,
// so it is set before a child is spawned and put back afterwards for tests outside this suite.
class ChildProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::set_pidfd_disabled_for_tests(!GetParam()); }
  void TearDown() override { detail::set_pidfd_disabled_for_tests(false); }

  // For commands that are expected to start; tests of a failing start call spawn_child themselves.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  SpawnedChild spawn(const CommandSpec& command) {
    auto child = spawn_child(command, loop_.executor());
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  // Children are locals of the test body and so are destroyed before this member, while the loop
  // is still running.
  Loop loop_;
};

TEST_P(ChildProcessTest, LinesInOrderWithFinalPartialLineThenTerminated) {
  auto child = spawn(sh("echo one; echo; echo 'two  three'; printf 'tail\\r\\nno newline'"));
  auto events = loop_.drain(child.events);
  ASSERT_FALSE(events.empty());
  // Only the newline splits lines: the empty echo gives an empty event, the carriage return stays
  // in "tail\r", and the unterminated rest is delivered at end of file.
  EXPECT_EQ(texts(events, Kind::Stdout), (std::vector<std::string>{"one", "", "two  three", "tail\r", "no newline"}));
  EXPECT_EQ(events.back().kind, Kind::Terminated);
  EXPECT_EQ(events.back().code, 0);
  EXPECT_EQ(events.back().signal, std::nullopt);
  EXPECT_TRUE(wait_gone(child.handle->pid()));
}

TEST_P(ChildProcessTest, StderrAndStdoutAreToldApart) {
  auto child = spawn(sh("echo out1; echo err1 >&2; echo out2; printf err2 >&2"));
  auto events = loop_.drain(child.events);
  // The two outputs are compared separately, since they are read from different pipes and their
  // relative order is not fixed.
  EXPECT_EQ(texts(events, Kind::Stdout), (std::vector<std::string>{"out1", "out2"}));
  EXPECT_EQ(texts(events, Kind::Stderr), (std::vector<std::string>{"err1", "err2"}));
  EXPECT_EQ(events.back().kind, Kind::Terminated);
}

TEST_P(ChildProcessTest, ExitCodes) {
  // 0 and 255 are the ends of the range a shell can report. The scripts print nothing, so the
  // termination must be the only event.
  for (int code : {0, 1, 3, 255}) {
    auto child = spawn(sh("exit " + std::to_string(code)));
    auto events = loop_.drain(child.events);
    ASSERT_EQ(events.size(), 1u) << code;
    EXPECT_EQ(events[0].kind, Kind::Terminated);
    EXPECT_EQ(events[0].code, code);
    EXPECT_EQ(events[0].signal, std::nullopt);
  }
}

TEST_P(ChildProcessTest, SignalEndsChildAndIsReportedWithoutCode) {
  // sleep is started directly rather than through sh, so the signal reaches the sleeping process
  // itself.
  auto child = spawn(CommandSpec{"sleep", {"30"}});
  ASSERT_TRUE(child.handle->send_signal(SIGTERM));
  auto events = loop_.drain(child.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Terminated);
  EXPECT_EQ(events[0].code, std::nullopt);
  EXPECT_EQ(events[0].signal, SIGTERM);

  // Once reaped, signalling reports the process as gone, never a recycled pid.
  int error = 0;
  // The stream has been drained, so the termination is already known. The message here is the
  // plain system text, without the "(os error N)" suffix that spawn and write errors carry.
  auto again = child.handle->send_signal(SIGTERM, &error);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No such process");
  EXPECT_EQ(error, ESRCH);
}

TEST_P(ChildProcessTest, KillIsSignalNine) {
  auto child = spawn(CommandSpec{"sleep", {"30"}});
  ASSERT_TRUE(child.handle->kill());
  auto events = loop_.drain(child.events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().signal, SIGKILL);
}

TEST_P(ChildProcessTest, MissingProgramFailsWithSystemErrorText) {
  // The first name is searched for on PATH and the second is used as a path. Both must fail in
  // spawn_child itself, not later as an event.
  for (std::string program : {"varnox-no-such-program", "/nonexistent/dir/varnox-prog"}) {
    auto child = spawn_child(CommandSpec{program, {}}, loop_.executor());
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }
}

TEST_P(ChildProcessTest, HundredThousandLinesArriveWithoutLoss) {
  // This is 588,895 bytes of output, far beyond the usual 64 KiB pipe buffer on Linux, so seq has
  // to wait for the reader many times over.
  auto child = spawn(CommandSpec{"seq", {"1", "100000"}});
  auto events = loop_.drain(child.events);
  auto lines = texts(events, Kind::Stdout);
  ASSERT_EQ(lines.size(), 100000u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // ASSERT stops at the first lost or reordered line instead of reporting all those after it.
    ASSERT_EQ(lines[i], std::to_string(i + 1)) << "at " << i;
  }
  EXPECT_EQ(events.back().kind, Kind::Terminated);
}

TEST_P(ChildProcessTest, GrandchildHoldingThePipesDoesNotHoldBackTermination) {
  // The grandchild keeps stdout open and prints once it reads a line from the
  // stdin pipe it shares with its parent.
  auto child = spawn(sh("exec 3<&0; (read line; echo \"late $line\") <&3 & echo $!"));
  // The first line can only be the grandchild's pid from $!, as the grandchild is still waiting in
  // read. Descriptor 3 is needed because a shell without job control gives a background command
  // /dev/null as its stdin.
  auto first = loop_.next(child.events);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, Kind::Stdout);
  pid_t grandchild = std::stoi(first->text);

  auto terminated = loop_.next(child.events);
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->kind, Kind::Terminated);
  EXPECT_EQ(terminated->code, 0);
  EXPECT_TRUE(process_exists(grandchild)) << "termination waited for the grandchild";

  // Output after termination is still delivered, and the stream then ends.
  ASSERT_TRUE(child.handle->write_stdin("go\n"));
  // Dropped after the write, so the grandchild still finds "go" in the pipe. Its exit then closes
  // the last copy of stdout, which lets the drain below finish.
  child.handle.reset();
  auto rest = loop_.drain(child.events);
  EXPECT_EQ(texts(rest, Kind::Stdout), (std::vector<std::string>{"late go"}));
  // The termination was already taken by next() above, and it must not be reported a second time.
  EXPECT_TRUE(std::none_of(rest.begin(), rest.end(), [](const auto& e) { return e.kind == Kind::Terminated; }));
}

TEST_P(ChildProcessTest, StdinWriteReachesChild) {
  auto child = spawn(sh("read a; read b; echo \"got $a and $b\""));
  // Each read in the script takes one line, so the reply shows that both writes arrived, in order.
  ASSERT_TRUE(child.handle->write_stdin("hello\n"));
  ASSERT_TRUE(child.handle->write_stdin("world\n"));
  auto events = loop_.drain(child.events);
  EXPECT_EQ(texts(events, Kind::Stdout), (std::vector<std::string>{"got hello and world"}));
}

TEST_P(ChildProcessTest, DroppingHandleClosesStdinWithoutSignal) {
  auto child = spawn(CommandSpec{"cat", {}});
  ASSERT_TRUE(child.handle->write_stdin("echoed\n"));
  child.handle.reset();  // cat sees EOF and exits 0: no signal was sent
  auto events = loop_.drain(child.events);
  EXPECT_EQ(texts(events, Kind::Stdout), (std::vector<std::string>{"echoed"}));
  ASSERT_EQ(events.back().kind, Kind::Terminated);
  EXPECT_EQ(events.back().code, 0);
  EXPECT_EQ(events.back().signal, std::nullopt);
}

TEST_P(ChildProcessTest, WriteToExitedChildFailsWithoutKillingUs) {
  auto child = spawn(sh("exit 0"));
  auto pid = child.handle->pid();
  loop_.drain(child.events);
  // Once the process is gone, nobody holds the read end of its stdin, so the write below must fail
  // with EPIPE. An unhandled SIGPIPE would end the test program instead.
  ASSERT_TRUE(wait_gone(pid));
  auto written = child.handle->write_stdin("nobody reads this\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST_P(ChildProcessTest, EnvironmentChangesApplyToACopy) {
  ::setenv("LD_LIBRARY_PATH", "/opt/bundled/lib", 1);
  ::setenv("VARNOX_KEPT", "kept", 1);
  // ${NAME-unset} prints "unset" only when the variable is absent, not when it is empty, so it
  // tells removal from blanking. A nullopt entry asks for removal; VARNOX_KEPT is not mentioned in
  // the command and must be inherited.
  CommandSpec command = sh("echo \"${LD_LIBRARY_PATH-unset}\"; echo \"$VARNOX_KEPT\"; echo \"$VARNOX_ADDED\"");
  command.env["LD_LIBRARY_PATH"] = std::nullopt;
  command.env["VARNOX_ADDED"] = "added";
  auto child = spawn(command);
  auto events = loop_.drain(child.events);
  EXPECT_EQ(texts(events, Kind::Stdout), (std::vector<std::string>{"unset", "kept", "added"}));
  EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/opt/bundled/lib");  // ours untouched
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("VARNOX_KEPT");
}

TEST_P(ChildProcessTest, WorkingDirectory) {
  // pwd prints the resolved directory, so a temp directory reached through a symlink would not
  // compare equal without canonical.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  CommandSpec command{"pwd", {}};
  command.cwd = dir;
  auto child = spawn(command);
  auto events = loop_.drain(child.events);
  EXPECT_EQ(texts(events, Kind::Stdout), (std::vector<std::string>{dir.string()}));
}

TEST_P(ChildProcessTest, NoZombieWhenHandleAndEventsAreDropped) {
  std::vector<pid_t> pids;
  std::vector<CommandEvents> kept;
  for (int i = 0; i < 5; ++i) {
    auto child = spawn(sh("echo ignored; exit 0"));
    pids.push_back(child.handle->pid());
    // The waiting thread of the fallback posts to the loop after reaping; the
    // stream is kept there only so the loop outlives that post.
    if (!GetParam()) kept.push_back(child.events);
  }  // handles (and, with a pidfd, the event streams) dropped at once
  for (pid_t pid : pids) {
    EXPECT_TRUE(wait_gone(pid)) << "pid " << pid << " left behind";
    int status = 0;
    // -1 means the pid is no longer a child of ours. 0 would mean it is still running, and the pid
    // itself would mean that this very call had reaped it.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  }
  // Reading each stream to its end makes sure the fallback's posts have been handled before the
  // loop is destroyed.
  for (auto& events : kept) loop_.drain(events);
}

TEST_P(ChildProcessTest, InheritedStdioGivesOnlyTermination) {
  CommandSpec command = sh("exit 4");
  // With stdio inherited there are no pipes to the child: no output events can arrive, and a write
  // to its stdin is refused.
  command.inherit_stdio = true;
  auto child = spawn(command);
  auto events = loop_.drain(child.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 4);
  EXPECT_FALSE(child.handle->write_stdin("x"));
}

// A child tied to our life with a parent-death signal behaves like any
// other (output, environment, working directory, exit, the error of a
// missing program), and it does not end when the thread that asked for it
// ends: the kernel ties the signal to the thread that forked.
TEST_P(ChildProcessTest, TiedChildBehavesAlikeAndOutlivesTheThreadThatSpawnedIt) {
  const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  CommandSpec command = sh("pwd; echo \"$VARNOX_ADDED\"; echo oops >&2; exit 3");
  command.cwd = dir;
  command.env["VARNOX_ADDED"] = "added";
  command.parent_death_signal = SIGTERM;
  auto finished = spawn(command);
  auto events = loop_.drain(finished.events);
  EXPECT_EQ(texts(events, Kind::Stdout), (std::vector<std::string>{dir.string(), "added"}));
  EXPECT_EQ(texts(events, Kind::Stderr), (std::vector<std::string>{"oops"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, 3);

  // The same two lookups as in the untied case, since the error must still reach the caller when a
  // parent-death signal is requested.
  for (std::string program : {"varnox-no-such-program", "/nonexistent/dir/varnox-prog"}) {
    CommandSpec missing{program, {}};
    missing.parent_death_signal = SIGTERM;
    auto child = spawn_child(missing, loop_.executor());
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }

  std::optional<SpawnedChild> sleeper;
  // The join both ends the spawning thread and makes it safe to read sleeper here.
  std::thread([&] {
    CommandSpec sleep_long{"sleep", {"30"}};
    sleep_long.parent_death_signal = SIGTERM;
    sleeper = spawn(sleep_long);
  }).join();
  ASSERT_TRUE(sleeper);
  // Leaves time for a parent-death signal to arrive, if the child were tied to the thread that has
  // just ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Signal 0 delivers nothing and only checks that the process can still be signalled.
  EXPECT_TRUE(sleeper->handle->send_signal(0)) << "the child ended with the thread that spawned it";
  ASSERT_TRUE(sleeper->handle->send_signal(SIGTERM));
  auto ended = loop_.drain(sleeper->events);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().signal, SIGTERM);
}

// Runs the whole suite once per exit-watching path; the name function makes test names end in
// "pidfd" or "waitpid_thread" instead of an index.
INSTANTIATE_TEST_SUITE_P(ExitWatch, ChildProcessTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "pidfd" : "waitpid_thread"; });

TEST(SidecarPath, BesideTheExecutable) {
  EXPECT_EQ(sidecar_path("sing-box"), executable_dir() / "sing-box");
  // Compares with the kernel's own link to the running program, so the result does not rest on
  // executable_dir() alone.
  EXPECT_EQ(sidecar_path("sing-box").parent_path(),
            std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace varnox::platform
