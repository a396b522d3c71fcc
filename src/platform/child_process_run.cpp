// Blocking runs of short external programs, and detached launches.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/child_process_detail.hpp"

namespace varnox::platform {
namespace {

using detail::Fd;
using Clock = std::chrono::steady_clock;

// As for spawned children: a grandchild that keeps the pipes open must not
// hold the caller after the program itself has exited.
constexpr auto kPipeGrace = std::chrono::milliseconds(100);

// Returns 0 with `status` filled in, or the errno of waitpid; a signal that interrupts the wait
// only restarts it. ECHILD means there is no such child left to wait for.
int wait_blocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Reads what is available; false at EOF or on a read error.
bool drain(Fd& fd, std::string& into) {
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      // A read shorter than the buffer has normally emptied the pipe; if more arrives, poll
      // reports it again.
      if (static_cast<std::size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    // Emptying the caller's own Fd is what takes the stream out of the poll loop in
    // run_to_completion.
    fd.reset();
    return false;
  }
}

}  // namespace

Result<CommandOutput> run_to_completion(const CommandSpec& command) {
  Fd dev_null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!dev_null) return Err(os_error_text(errno));
  detail::Pipe out, err;
  detail::ChildStdio stdio{dev_null.get(), -1, -1};
  if (!command.inherit_stdio) {
    for (auto* pipe : {&out, &err}) {
      auto made = detail::make_pipe();
      if (!made) return tl::unexpected(made.error());
      *pipe = std::move(*made);
    }
    stdio.stdout_fd = out.write.get();
    stdio.stderr_fd = err.write.get();
  }
  auto pid = detail::spawn_process(command, stdio);
  dev_null.reset();
  // Our copies of the write ends must go, or the reads below would never see EOF, even after the
  // child has exited.
  out.write.reset();
  err.write.reset();
  if (!pid) return tl::unexpected(pid.error());
  for (Fd* fd : {&out.read, &err.read}) {
    // drain reads on after a full buffer, and a blocking read could then hang while the other
    // stream fills up. Only our ends change; the child's writes still block.
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }

  CommandOutput output;
  // Opened before anything reaps the child, while its pid cannot have passed to another process.
  // Without a pidfd the loop has no grace period and runs until both pipes close or poll fails.
  Fd pidfd = detail::open_pidfd(*pid);
  bool reaped = false;
  int status = 0;
  std::optional<Clock::time_point> deadline;
  while (out.read || err.read) {
    pollfd fds[3];
    std::string* sinks[3] = {nullptr, nullptr, nullptr};
    Fd* owners[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    if (out.read) fds[count] = {out.read.get(), POLLIN, 0}, sinks[count] = &output.stdout_text, owners[count++] = &out.read;
    if (err.read) fds[count] = {err.read.get(), POLLIN, 0}, sinks[count] = &output.stderr_text, owners[count++] = &err.read;
    // This entry has no owner, which is how the loop below tells the exit from output. Once the
    // child is reaped it is left out: a pidfd stays readable, and poll would return at once every
    // time.
    if (pidfd && !reaped) fds[count++] = {pidfd.get(), POLLIN, 0};
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i]) {
        drain(*owners[i], *sinks[i]);
      } else if (int error = wait_blocking(*pid, status); error == 0 || error == ECHILD) {
        reaped = true;
        if (error == ECHILD) status = -1;
        deadline = Clock::now() + kPipeGrace;
      }
    }
  }
  // Still unreaped when both pipes closed first or nothing was piped (inherit_stdio). A status of
  // -1 means unknown, and code and signal then keep their initial values.
  if (!reaped && wait_blocking(*pid, status) != 0) status = -1;
  if (status != -1) std::tie(output.code, output.signal) = detail::decode_wait_status(status);
  return output;
}

VoidResult spawn_detached(const CommandSpec& command) {
  auto pid = detail::spawn_process(command, detail::ChildStdio{}, detail::SpawnOptions{.new_session = true});
  if (!pid) return tl::unexpected(pid.error());
  // Reaped in the background so that no zombie remains; nothing waits for it.
  std::thread([pid = *pid] {
    int status = 0;
    wait_blocking(pid, status);
  }).detach();
  return {};
}

}  // namespace varnox::platform
