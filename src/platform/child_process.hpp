#pragma once
// Child processes with an event stream: every line the child writes on
// stdout or stderr, errors of the service, and its termination. Built on
// posix_spawn, pipes and a pidfd driven by Asio; no shell is ever involved.
#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace varnox::platform {

// A line longer than this is cut: every kMaxLineBytes bytes go out as a line
// of their own, and the rest follows as the next.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

struct CommandEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind{Kind::Stdout};
  // Stdout/Stderr: one line without its "\n" (bytes as written; may be
  // invalid UTF-8; at most kMaxLineBytes), or with CommandSpec::line_blocks
  // one or more lines joined by "\n" (without the last one's). Error: the
  // service's error message.
  std::string text;
  // Terminated: exit code, or the signal that ended the child.
  std::optional<int> code;
  std::optional<int> signal;
};

struct CommandSpec {
  std::string program;  // an absolute path, or a name looked up on PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Environment changes on top of the parent's: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  // Inherit the parent's stdio instead of piping it (no output events).
  bool inherit_stdio = false;
  // Output events carry every complete line of one read as a block, for a
  // consumer that handles output in bulk (the core's monitor): no string and
  // no queue entry per line.
  bool line_blocks = false;
  // A signal the child receives when this process ends, however it ends
  // (SIGKILL and crashes included), so that it does not run on without us.
  // The kernel sends it when the thread that spawned the child ends, so such
  // children are spawned from a thread of this service that lives as long
  // as the process; spawn_child blocks until that thread has started it.
  std::optional<int> parent_death_signal;
};

// The receiving end of a child's events. next() yields events in order and
// nullopt once the stream has ended (after Terminated and all output).
// next_batch() yields every event queued so far (in order, at least one) per
// wake-up, and an empty vector once the stream has ended; the two may be
// mixed. A consumer that falls behind slows the child's output down (its
// pipes are not read meanwhile) rather than growing a queue without bound.
class CommandEvents {
 public:
  class Impl;
  class BlockPool;
  explicit CommandEvents(std::shared_ptr<Impl> impl, std::shared_ptr<BlockPool> pool = nullptr);
  asio::awaitable<std::optional<CommandEvent>> next();
  asio::awaitable<std::vector<CommandEvent>> next_batch();
  // Hands an output event's text back once the consumer is done with it, so
  // a later read of a line-block child fills its memory instead of a fresh
  // allocation. Optional; a text that is not worth keeping is simply freed.
  void recycle(std::string&& text);

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<BlockPool> pool_;
};

// A handle to a spawned child. Dropping it closes the child's stdin and
// releases the handle; it sends no signal and does not wait.
class ChildHandle {
 public:
  class Impl;
  explicit ChildHandle(std::shared_ptr<Impl> impl);
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  pid_t pid() const noexcept;
  // A second handle to the same child, for a registry that must be able to
  // signal it after this handle was dropped. The child's stdin closes when
  // the last handle goes.
  std::unique_ptr<ChildHandle> another() const { return std::make_unique<ChildHandle>(impl_); }
  VoidResult write_stdin(std::string_view bytes);
  // Sends a signal; the error text is strerror's ("No such process", ...).
  // `errno_out` receives the errno of a failure when given.
  VoidResult send_signal(int signal, int* errno_out = nullptr);
  VoidResult kill() { return send_signal(9); }

 private:
  std::shared_ptr<Impl> impl_;
};

struct SpawnedChild {
  CommandEvents events;
  std::unique_ptr<ChildHandle> handle;
};

// Spawns the child; its events are delivered through `executor`.
// Fails with the system error text when the program cannot be started.
Result<SpawnedChild> spawn_child(const CommandSpec& spec, const asio::any_io_executor& executor);

// The path of a sidecar program: `name` beside the running executable.
std::filesystem::path sidecar_path(std::string_view name);

// Runs a program to completion with no input, blocking the calling thread,
// and captures its output. Fails only when it cannot be started.
struct CommandOutput {
  std::optional<int> code;
  std::optional<int> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool success() const noexcept { return code && *code == 0; }
};
Result<CommandOutput> run_to_completion(const CommandSpec& spec);

// Starts a program detached from us (no wait, stdio inherited); for openers.
VoidResult spawn_detached(const CommandSpec& spec);

// The text of a system error number as strerror gives it ("No such process").
std::string strerror_text(int error_number);
// The same followed by its number: "No such file or directory (os error 2)";
// the form of every spawn failure of this service.
std::string os_error_text(int error_number);

}  // namespace varnox::platform
