// The spawn primitive of the child-process service.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/child_process_detail.hpp"

extern char** environ;

namespace varnox::platform {

std::string strerror_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not be `buffer`.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

// ENOENT, which is 2 on Linux, gives "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", strerror_text(error_number), error_number);
}

namespace detail {
namespace {

std::atomic<bool> g_pidfd_disabled{false};

// The regular-file test matters because a directory also passes X_OK when it can be searched. stat
// follows links, so a link to a program counts.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Lays command.env over our own environment: a value sets or replaces a variable, an empty
// optional removes it. `order` keeps our sequence, so a replaced variable stays in its old place
// and new ones go to the end.
std::vector<std::string> child_environment(const CommandSpec& command) {
  std::map<std::string, std::string> merged;
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(text.substr(0, eq));
    // Of duplicate names the first entry wins, and the name takes one place in `order`.
    if (merged.emplace(key, std::string(text.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [key, value] : command.env) {
    if (value) {
      if (merged.insert_or_assign(key, *value).second) order.push_back(key);
    } else {
      merged.erase(key);
    }
  }
  std::vector<std::string> result;
  result.reserve(order.size());
  for (const auto& key : order) {
    // Keys removed above are still listed in `order`, so a miss here is expected.
    auto it = merged.find(key);
    if (it != merged.end()) result.push_back(key + "=" + it->second);
  }
  return result;
}

// A bare name looked up on a PATH that the command itself sets (posix_spawnp
// would search ours).
std::string resolve_on_path(const std::string& name, const std::string& path_value) {
  // For the name `tool`, the value `/a::/b` tries /a/tool, ./tool and /b/tool in turn: an empty
  // part means the current directory. An empty value therefore still looks in `.`, and an empty
  // result means that nothing was found.
  std::string_view rest(path_value);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate;
    candidate.reserve(dir.size() + name.size() + 2);
    candidate.append(dir.empty() ? std::string_view(".") : dir).append(1, '/').append(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(os_error_text(errno));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&pipe.read, &pipe.write}) {
    // Both ends are kept above 2 because the child's dup2 calls overwrite 0, 1 and 2 in turn. If
    // we run with stdin closed, pipe2 can hand out 0; a write end there would be replaced by the
    // child's stdin before it could be copied to 1.
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Err(os_error_text(errno));
    end->reset(moved);
  }
  return pipe;
}

Result<pid_t> spawn_process(const CommandSpec& command, const ChildStdio& stdio, SpawnOptions options) {
  if (command.program.empty()) return Err(os_error_text(ENOENT));

  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  // These pointers lead into the strings themselves, so env_strings must not change until the
  // spawn call has returned.
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = command.program;
  bool search_path = program.find('/') == std::string::npos;
  if (search_path) {
    if (auto it = command.env.find("PATH"); it != command.env.end()) {
      // A PATH that the command removes counts as empty here; ours is not used in its place.
      program = resolve_on_path(program, it->second.value_or(""));
      if (program.empty()) return Err(os_error_text(ENOENT));
      search_path = false;
    }
  }

  std::vector<std::string> arg_strings;
  arg_strings.reserve(command.args.size() + 1);
  // argv[0] stays the name the command gave, even when `program` now holds the resolved path.
  arg_strings.push_back(command.program);
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  FileActions actions;
  if (stdio.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions.actions, stdio.stdin_fd, 0);
  if (stdio.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions.actions, stdio.stdout_fd, 1);
  if (stdio.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions.actions, stdio.stderr_fd, 2);
  // Descriptors that other libraries opened without close-on-exec (sockets of
  // the webview, listening ports) must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
  // File actions run in the order they were added, before the exec, so a relative program path
  // with a slash is resolved from this directory.
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions.actions, command.cwd->c_str());

  // The runtime's threads may block or ignore signals (SIGPIPE); the child
  // starts with a clean slate.
  SpawnAttr attr;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr.attr, &all_signals);
  // The mask and the default set stored above take effect only through these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr.attr, flags);

  pid_t pid = -1;
  int rc = search_path
               ? ::posix_spawnp(&pid, program.c_str(), &actions.actions, &attr.attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &actions.actions, &attr.attr, argv.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Err(os_error_text(rc));
  return pid;
}

// An empty Fd is a normal answer (switched off, or a kernel that refuses the call);
// run_to_completion then goes on without it.
Fd open_pidfd(pid_t pid) {
  if (g_pidfd_disabled.load()) return Fd();
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#endif
  return Fd();
}

void set_pidfd_disabled_for_tests(bool disabled) noexcept { g_pidfd_disabled.store(disabled); }

// On Linux a raw status of 256 gives code 1 and no signal, and 9 gives signal 9 and no code. A
// status that is neither an exit nor a death by signal gives neither.
std::pair<std::optional<int>, std::optional<int>> decode_wait_status(int status) noexcept {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
  return {std::nullopt, std::nullopt};
}

}  // namespace detail
}  // namespace varnox::platform
