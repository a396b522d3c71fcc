// Children that end with this process: fork and exec with a parent-death
// signal set in between, which posix_spawn cannot do. The kernel ties that
// signal to the thread that forked, not to the process, so every fork here
// runs on one thread that is started on first use and never ends; the
// caller waits for its result.
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/child_process_detail.hpp"

namespace varnox::platform::detail {
namespace {

// The thread every tied child is forked from. Never destroyed and never
// joined: its end would signal every child it started.
class Spawner {
 public:
  static Spawner& get() {
    static auto* const instance = new Spawner();
    return *instance;
  }

  Result<pid_t> run(std::function<Result<pid_t>()> job) {
    std::packaged_task<Result<pid_t>()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      // Signals are for the other threads; a fork from here starts with this
      // mask, which the child resets anyway.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::packaged_task<Result<pid_t>()> task;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !jobs_.empty(); });
          task = std::move(jobs_.front());
          jobs_.pop_front();
        }
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<pid_t>()>> jobs_;
};

// Runs in the forked child: async-signal-safe calls only. Reports a failure
// as its errno through `report` and ends.
[[noreturn]] void become(const char* program, char* const* argv, char* const* envp, const ChildStdio& stdio,
                         const char* cwd, int death_signal, pid_t parent, int report, int max_fd) {
  auto fail = [report] {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail();
  // The parent may have ended before the signal was armed.
  if (::getppid() != parent) ::_exit(128 + death_signal);
  const int fds[3] = {stdio.stdin_fd, stdio.stdout_fd, stdio.stderr_fd};
  for (int target = 0; target < 3; ++target)
    if (fds[target] >= 0 && ::dup2(fds[target], target) < 0) fail();
  // Descriptors of other libraries (webview sockets, listening ports) stay
  // ours: all are closed at the exec (the report pipe among them).
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    for (int fd = 3; fd < max_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (cwd && ::chdir(cwd) != 0) fail();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  fail();
  ::_exit(127);
}

}  // namespace

Result<pid_t> spawn_process_tied(const CommandSpec& command, const ChildStdio& stdio) {
  if (command.program.empty()) return Err(os_error_text(ENOENT));
  std::string program = command.program;
  if (program.find('/') == std::string::npos) {
    const auto path_env = command.env.find("PATH");
    const char* ours = std::getenv("PATH");
    program = resolve_on_path(program, path_env != command.env.end() ? path_env->second.value_or("")
                                                                      : std::string(ours ? ours : "/usr/bin:/bin"));
    if (program.empty()) return Err(os_error_text(ENOENT));
  }
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<std::string> arg_strings{command.program};
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  const int death_signal = *command.parent_death_signal;
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();
  const bool has_cwd = command.cwd.has_value();

  // The spawner thread starts on first use; when it cannot (no threads to
  // be had), the spawn fails like any other instead of throwing.
  Spawner* spawner = nullptr;
  try {
    spawner = &Spawner::get();
  } catch (const std::system_error& e) {
    return Err(os_error_text(e.code().value()));
  }
  return spawner->run([&]() -> Result<pid_t> {
    std::vector<char*> argv;
    for (auto& arg : arg_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    auto report = make_pipe();
    if (!report) return Err(report.error());
    const pid_t parent = ::getpid();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    const pid_t pid = ::fork();
    if (pid < 0) return Err(os_error_text(errno));
    if (pid == 0) {
      become(program.c_str(), argv.data(), envp.data(), stdio, has_cwd ? cwd.c_str() : nullptr, death_signal, parent,
             report->write.get(), max_fd);
    }
    report->write.reset();
    int error = 0;
    ssize_t n;
    do {
      n = ::read(report->read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
      // The child ended without becoming the program; it is ours to reap.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Err(os_error_text(error));
    }
    return pid;
  });
}

}  // namespace varnox::platform::detail
