#pragma once
// Internals of the child-process service shared by its source files: file
// descriptors, the spawn primitive and the exit watcher. Not for other modules.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace varnox::platform::detail {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};
// A close-on-exec pipe whose ends never take the numbers 0, 1 or 2 (so that
// the child's dup2 onto them always clears close-on-exec).
Result<Pipe> make_pipe();

// How the child's three standard streams are set up.
struct ChildStdio {
  int stdin_fd = -1;  // -1: inherit
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct SpawnOptions {
  bool new_session = false;  // detached programs leave our session
};

// posix_spawn (posix_spawnp for a bare name) with the environment changes of
// the command applied to a copy of ours, signal mask and dispositions reset and
// every descriptor above 2 closed in the child. Fails with the system error
// text ("<strerror> (os error N)").
Result<pid_t> spawn_process(const CommandSpec& command, const ChildStdio& stdio, SpawnOptions options = {});

// The child's environment: ours with the command's changes applied, as
// "KEY=value" entries.
std::vector<std::string> child_environment(const CommandSpec& command);

// A bare program name looked up on a PATH value: the first executable
// regular file, or an empty text.
std::string resolve_on_path(const std::string& name, const std::string& path_value);

// The same for a command with a parent-death signal: fork and exec on the
// service's long-lived spawner thread, the signal set in the child before the
// exec. Same errors.
Result<pid_t> spawn_process_tied(const CommandSpec& command, const ChildStdio& stdio);

// A pidfd for `pid`, or an empty Fd when the kernel has none (before 5.3) or
// pidfds were disabled for tests.
Fd open_pidfd(pid_t pid);

// Test seam: makes open_pidfd fail, so the waitpid fallback is exercised.
void set_pidfd_disabled_for_tests(bool disabled) noexcept;

// Exit status of a reaped child as (code, signal).
std::pair<std::optional<int>, std::optional<int>> decode_wait_status(int status) noexcept;

}  // namespace varnox::platform::detail
