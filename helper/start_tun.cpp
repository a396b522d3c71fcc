// start-tun: runs the core installed beside the helper in the foreground, as
// the invoking user with the network capabilities alone, with the
// interface's DNS pointed at the TUN gateway for as long as it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "checks.hpp"
#include "core_identity.hpp"
#include "commands.hpp"
#include "dns.hpp"
#include "tools.hpp"
#include "trusted_path.hpp"

namespace varnox::helper {

namespace {

struct DnsPlan {
  std::string iface;
  std::string gateway;
  std::vector<std::string> original;
};

VoidResult check_config_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return Errf("config path must be absolute: {}", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errf("config file {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errf("config file {} is not a regular file", path);
  return {};
}

// The child's side of the fork: the core, exec'd from the checked file.
[[noreturn]] void exec_core(const TrustedFile& core, const std::string& config, const CoreIdentity& who,
                           const sigset_t& original_mask, int go_fd) {
  // Wait until the parent has recorded us: a stop or reload that comes
  // right after the start must find the core.
  char go = 0;
  while (::read(go_fd, &go, 1) < 0 && errno == EINTR) {
  }
  if (go != 'g') ::_exit(127);
  if (auto dropped = become_core_user(who); !dropped) {
    say("cannot start core: " + dropped.error());
    ::_exit(127);
  }
  ::signal(SIGPIPE, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0) ::_exit(127);
  const int keep = core.fd.get();
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(keep + 1), ~0u, 0);
  std::vector<std::string> argv_text{core.canonical, "run", "-c", config, "--disable-color"};
  auto argv = c_string_array(argv_text);
  auto env_text = child_environment();
  env_text.push_back("HOME=" + who.home);
  auto envp = c_string_array(env_text);
  // Executing the descriptor we checked means the file that runs is the
  // file that was checked, whatever happens to the path meanwhile.
  ::fexecve(keep, argv.data(), envp.data());
  say(std::string("cannot start core: ") + std::strerror(errno));
  ::_exit(127);
}

// A DNS change that an earlier start-tun made and could not undo (it was
// killed, or its restore failed) is undone before a new one is made:
// otherwise the servers captured now would be the old gateway.
void restore_left_dns(const RuntimeDir& dir) {
  auto lock = dir.lock();
  if (!lock) return;
  auto left = dir.read_dns();
  if (!left || same_process_alive(left->helper_pid, left->helper_start)) return;
  if (auto ok = restore_interface_dns(left->iface, left->servers); !ok) {
    say("warning: cannot restore the DNS an earlier start-tun left on " + left->iface + ": " + ok.error());
    return;
  }
  say("dns: restored " + left->iface + ", left changed by an earlier start-tun");
  dir.remove_dns();
}

// Records what is replaced before replacing it, so that the servers can be
// put back even if this process dies without doing it.
bool point_dns_at_gateway(const RuntimeDir& dir, const DnsPlan& dns, std::uint64_t own_start) {
  {
    auto lock = dir.lock();
    auto recorded = lock ? dir.write_dns(DnsRecord{::getpid(), own_start, caller_uid(), dns.iface, dns.original})
                         : VoidResult(Err(lock.error()));
    if (!recorded) {
      say("warning: DNS left unchanged: " + recorded.error());
      return false;
    }
  }
  if (auto ok = set_interface_dns(dns.iface, {dns.gateway}); !ok) {
    say("warning: " + ok.error());
    auto lock = dir.lock();
    dir.remove_dns();
    return false;
  }
  say("dns: " + dns.iface + " now resolves through " + dns.gateway);
  return true;
}

bool stdin_is_watchable() {
  struct stat st {};
  return ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Waits for the core, forwarding signals. The end of our standard input
// means the application let go of us (it quit or crashed): the core is
// stopped then too, so a root core never outlives its application.
int supervise(pid_t core, int signal_fd) {
  bool watch_stdin = stdin_is_watchable();
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  auto request_stop = [&](const char* why) {
    if (kill_at) return;
    say(std::string(why) + "; stopping the core");
    ::kill(core, SIGTERM);
    kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  };
  bool killed = false;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(core, &status, WNOHANG);
    if (done == core) return status;
    if (done < 0 && errno != EINTR) return 0;

    int timeout = -1;
    if (kill_at && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()));
    }
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {watch_stdin ? 0 : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return 0;
    if (kill_at && !killed && std::chrono::steady_clock::now() >= *kill_at) {
      say("core ignored SIGTERM; killing it");
      ::kill(core, SIGKILL);
      killed = true;
    }
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP)
          ::kill(core, SIGHUP);
        else if (info.ssi_signo != SIGCHLD)
          request_stop("termination requested");
      }
    }
    if (watch_stdin && fds[1].revents) {
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        watch_stdin = false;
        request_stop("standard input closed");
      }
    }
  }
}

[[noreturn]] void mirror_status(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int start_tun(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() == 3) {
    say("usage: varnox-tun-helper start-tun <core> <config> [<interface> <gateway> <server>...]");
    return kExitRefused;
  }
  const std::string& core_path = args[0];
  const std::string& config = args[1];
  std::optional<DnsPlan> dns;
  if (args.size() >= 4) {
    dns = DnsPlan{args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end())};
    if (auto ok = check_dns_arguments(dns->iface, dns->original); !ok) {
      say("start-tun: " + ok.error());
      return kExitRefused;
    }
    if (!valid_ip_address(dns->gateway)) {
      say("start-tun: invalid gateway address: \"" + dns->gateway + "\"");
      return kExitRefused;
    }
  }
  if (auto ok = check_config_path(config); !ok) {
    say("start-tun: " + ok.error());
    return kExitRefused;
  }
  auto core = open_installed_core(core_path);
  if (!core) {
    say("start-tun: " + core.error());
    return kExitRefused;
  }
  auto who = core_identity(caller_uid());
  if (!who) {
    say("start-tun: " + who.error());
    return kExitRefused;
  }
  auto dir = RuntimeDir::open();
  if (!dir) {
    say("start-tun: " + dir.error());
    return kExitFailed;
  }
  // Starting asks for an administrator, who may replace anyone's session.
  if (stop_recorded_core(*dir, /*only_callers_own=*/false) == CoreStop::Stopped)
    say("start-tun: stopped the previous TUN core");
  restore_left_dns(*dir);

  const std::uint64_t own_start = process_start_time(::getpid()).value_or(0);
  bool dns_changed = false;
  if (dns) dns_changed = point_dns_at_gateway(*dir, *dns, own_start);
  // Once the servers point at the gateway, no way out may leave them so:
  // without a core there is nothing to answer at that address.
  auto put_dns_back = [&] {
    if (!dns_changed) return;
    dns_changed = false;
    // On failure the record stays for "stop-tun" or "dns-restore" to retry.
    if (auto ok = restore_interface_dns(dns->iface, dns->original); !ok) {
      say("warning: " + ok.error());
      return;
    }
    say("dns: restored " + dns->iface);
    auto lock = dir->lock();
    if (auto now = dir->read_dns(); now && now->helper_pid == ::getpid() && now->helper_start == own_start)
      dir->remove_dns();
  };
  auto fail = [&](const std::string& what) {
    say("start-tun: " + what + ": " + std::strerror(errno));
    put_dns_back();
    return kExitFailed;
  };

  sigset_t handled, original;
  sigemptyset(&handled);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &original);
  UniqueFd signal_fd(::signalfd(-1, &handled, SFD_CLOEXEC));
  if (!signal_fd) return fail("signalfd");

  int go_pipe[2];
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) return fail("pipe");
  UniqueFd go_read(go_pipe[0]), go_write(go_pipe[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) exec_core(*core, config, *who, original, go_read.get());
  go_read.reset();

  CoreRecord record{pid, 0, ::getpid(), own_start, caller_uid()};
  record.core_start = process_start_time(pid).value_or(0);
  {
    auto lock = dir->lock();
    if (auto written = lock ? dir->write(record) : VoidResult(Err(lock.error())); !written)
      say("warning: " + written.error());
  }
  [[maybe_unused]] auto sent = ::write(go_write.get(), "g", 1);
  go_write.reset();

  int status = supervise(pid, signal_fd.get());

  {
    auto lock = dir->lock();
    auto now = dir->read();
    if (now && now->core_pid == record.core_pid && now->core_start == record.core_start) dir->remove();
  }
  put_dns_back();
  mirror_status(status);
}

}  // namespace varnox::helper
