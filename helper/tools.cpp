/*
 * Finds a system tool by name and runs it as a child process with captured output. A caller passes
 * the path from find_tool to run_tool, which forks, reads both output pipes in one poll loop until
 * they close or time runs out, then reaps the child. A tool that fails still yields a ToolOutput
 * with its status; an error result means that a pipe or the fork failed.
 */
#include "tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "trusted_path.hpp"
#include "unique_fd.hpp"

namespace varnox::helper {

// The override replaces the whole list instead of going in front of it; an empty value counts as
// unset.
std::vector<std::string> tool_directories() {
  const char* override_dir = std::getenv(kToolDirEnv);
  if (override_dir && *override_dir) return {override_dir};
  return {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};
}

// Changing or resizing `texts` afterwards can leave these pointers dangling, so callers finish the
// list first.
std::vector<char*> c_string_array(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// LC_ALL=C keeps the tools' messages untranslated.
std::vector<std::string> child_environment() { return {std::string("PATH=") + kSafePath, "LC_ALL=C"}; }

Result<std::optional<std::string>> find_tool(const std::string& name) {
  for (const auto& dir : tool_directories()) {
    auto checked_dir = open_trusted_directory(dir, "tool directory");
    if (!checked_dir) {
      if (std::getenv(kToolDirEnv)) return tl::unexpected(checked_dir.error());
      continue;  // a system directory that does not exist here
    }
    std::string path = dir + "/" + name;
    if (::access(path.c_str(), F_OK) != 0) continue;
    auto tool = open_trusted_executable(path, "tool");
    // The search ends here rather than going on: a tool rejected in /usr/bin is not replaced by
    // one of the same name in /sbin.
    if (!tool) return tl::unexpected(tool.error());
    return std::optional<std::string>(tool->canonical);
  }
  return std::optional<std::string>();
}

namespace {

// Reads at most one buffer per call, as poll reports again while data remains. An interrupted read
// leaves the stream open; end of file or a real error closes it.
void read_available(int fd, std::string& into, bool& open) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0)
    into.append(buf, static_cast<std::size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    open = false;
}

}  // namespace

Result<ToolOutput> run_tool(const std::string& path, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the tool; the copies dup2 makes on 1 and 2 do not
  // carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Errf("pipe: {}", std::strerror(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Errf("pipe: {}", std::strerror(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  auto argv = c_string_array(argv_text);
  auto env_text = child_environment();
  auto envp = c_string_array(env_text);

  pid_t pid = ::fork();
  if (pid < 0) return Errf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_write.get(), 1) < 0 || ::dup2(err_write.get(), 2) < 0)
      ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec, and start_tun has signals such as SIGTERM blocked when it
    // restores DNS, so the tool would otherwise start with them blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent held these write ends, the pipes would never report end of file and the loop
  // would run to its deadline.
  out_write.reset();
  err_write.reset();

  ToolOutput output;
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool timed_out = false;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The child has not been waited for yet, so its pid cannot have passed to another process
      // when it is killed.
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors, so a finished stream does not wake the loop again while the
    // other is still open.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (out_open && fds[0].revents) read_available(out_read.get(), output.stdout_text, out_open);
    if (err_open && fds[1].revents) read_available(err_read.get(), output.stderr_text, err_open);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    output.stderr_text += "timed out after 15 s";
    output.status = -1;
  } else {
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The child exits with 127 when its setup or execve fails, and writes nothing itself; this gives
  // the caller a reason to show.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && output.stderr_text.empty())
    output.stderr_text = "could not be executed";
  return output;
}

}  // namespace varnox::helper
