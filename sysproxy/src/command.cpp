/*
 * Runs a desktop tool as a child process and collects what it prints. The builder methods only
 * append to the command's vectors; output() and status() both lead into run(), which builds the
 * argument and environment arrays, redirects the standard streams, spawns, drains the pipe and
 * then waits. Draining has to come before waiting: a tool that fills the pipe blocks on its write
 * and would never exit.
 */
#include "sysproxy/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace varnox::sysproxy {
namespace {

Error errno_error(int errnum) { return Error::io(std::error_code(errnum, std::generic_category())); }

// Closes a descriptor once, on every path out of a run.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  // Setting -1 makes a second call harmless: the destructor after an explicit reset must not close
  // a number that may by then belong to another open file.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Destroys the actions only if their initialisation succeeded; copying is barred so that they are
// destroyed once.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const noexcept { return ok_; }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The '=' test makes the whole name match: removing "LD_LIBRARY_PATH" drops "LD_LIBRARY_PATH=/x"
// but keeps "LD_LIBRARY_PATH_2=/x", where the next byte is '_'.
bool removed(const std::vector<std::string>& names, const char* entry) {
  for (const auto& name : names) {
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') return true;
  }
  return false;
}

}  // namespace

PreparedCommand& PreparedCommand::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

PreparedCommand& PreparedCommand::args(std::vector<std::string> values) {
  for (auto& value : values) args_.push_back(std::move(value));
  return *this;
}

PreparedCommand& PreparedCommand::env_remove(std::string name) {
  env_removed_.push_back(std::move(name));
  return *this;
}

Result<std::string> PreparedCommand::output() const { return run(true); }

VoidResult PreparedCommand::status() const {
  auto result = run(false);
  if (!result) return fail(result.error());
  return {};
}

Result<std::string> PreparedCommand::run(bool capture) const {
  std::vector<char*> argv;
  // These pointers borrow from program_ and args_, which must stay unchanged until the spawn
  // returns.
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!removed(env_removed_, *entry)) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  // Close-on-exec everywhere, so concurrent spawns elsewhere in the process
  // never inherit our pipe; dup2 onto stdout clears the flag for the child.
  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_error(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  FileActions actions;
  if (!actions.ok()) return fail(errno_error(ENOMEM));
  int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = capture ? posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO)
                 : posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The posix_spawn family returns its error number instead of setting errno, so rc is what gets
  // reported.
  if (rc != 0) return fail(errno_error(rc));

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program_.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (rc != 0) return fail(errno_error(rc));
  // While the parent still holds a write end, read() never reports end of file and the loop below
  // would hang.
  write_end.reset();

  std::string out;
  if (capture) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }

  // The status itself is of no interest, only that the tool has finished.
  int status = 0;
  // EINTR means a signal arrived, not that the tool has finished. The successful wait also reaps
  // the child, so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace varnox::sysproxy
