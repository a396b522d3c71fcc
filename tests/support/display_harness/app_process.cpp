/*
 * Starts the application with a home directory and session bus of the test's choosing and drives
 * it over a Unix socket in that home. Construction builds the environment, spawns the program and,
 * if asked, waits until the socket accepts a connection. From then on op() exchanges one JSON
 * object per line, and script(), wait_for() and invoke() are layers on top of it. The exit status
 * is stored once the process is reaped, and the waiting and terminating methods share it. The bus
 * must keep running for as long as an application uses its address.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varnox::testing {
namespace fs = std::filesystem;
namespace {

fs::path make_temp_dir(const char* stem) {
  // mkdtemp replaces the X's in place, so the pattern ends up as the real path.
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Builds the environment from nothing: of the test's own variables only the listed ones pass
// through, and only if set. HOME and the XDG directories all point into the given home, so the
// user's real configuration stays out of the run.
std::vector<std::string> base_environment(const fs::path& home, const std::string& bus) {
  std::vector<std::string> env;
  // The sanitizers' and the allocator's settings reach the application, so
  // a sanitizer build of it reports as the run asked.
  for (const char* keep : {"DISPLAY", "PATH", "LANG", "XAUTHORITY", "XDG_RUNTIME_DIR", "ASAN_OPTIONS", "TSAN_OPTIONS",
                           "UBSAN_OPTIONS", "LSAN_OPTIONS", "GLIBC_TUNABLES"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  env.push_back("GSETTINGS_BACKEND=memory");
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("VARNOX_WEBVIEW_CONSOLE=1");
  // The backend's suites run beside the passive test page; a test that wants
  // the interface passes an empty value.
  env.push_back("VARNOX_TEST_MAIN_PAGE=test.html");
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output,
            bool own_process_group = false) {
  // The pointer arrays are built before the fork and borrow the strings of argv and env, which
  // stay alive until exec copies them.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (own_process_group) setpgid(0, 0);
    // O_APPEND lets several runs in one home add to the same log instead of erasing it. An empty
    // path discards the output.
    int fd = output.empty() ? open("/dev/null", O_WRONLY) : open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(args[0], args.data(), envp.data());
    // _exit skips the parent's exit handlers and unflushed buffers, which the fork duplicated. A
    // failed exec shows up as exit status 127.
    _exit(127);
  }
  return pid;
}

// Gives the exit code, or 128 plus the signal number, so SIGKILL (9) reads as 137. A result of -1
// means that waitpid failed, for example because the child was already reaped; no value means it
// is still running.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

SessionBus::SessionBus() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    // The daemon's stdout becomes the pipe, which is where --print-address=1 writes.
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 2);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
    _exit(127);
  }
  // Without this close the parent would hold a write end itself and never see end of file if the
  // daemon died early.
  close(pipe_fds[1]);
  char buffer[512];
  std::string line;
  pollfd pfd{pipe_fds[0], POLLIN, 0};
  // The address can arrive in pieces, so reading goes on until a newline. The 5 s limit applies to
  // each wait.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 5000) > 0) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  if (line.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon gave no address");
  address_ = line.substr(0, line.find('\n'));
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_pid(pid_, std::chrono::seconds(5));
  }
}

fs::path AppProcess::executable() {
  if (const char* override_path = std::getenv("VARNOX_APP")) return override_path;
  return fs::path(VARNOX_BINARY_DIR) / "src" / "varnox";
}

AppProcess::AppProcess(const SessionBus& bus, AppOptions options) {
  if (options.home.empty()) {
    home_ = make_temp_dir("varnox-home");
    // Only a home created here is deleted at the end. One passed in survives, so another process
    // can be started on the same data.
    own_home_ = true;
  } else {
    home_ = options.home;
  }
  fs::create_directories(home_);
  control_ = home_ / "control.sock";
  output_file_ = home_ / "app-output.log";
  auto env = base_environment(home_, bus.address());
  env.push_back("VARNOX_TEST_CONTROL=" + control_.string());
  // A test's own value replaces the default one (the first of two would win).
  std::erase_if(env, [&](const std::string& entry) { return options.env.count(entry.substr(0, entry.find('='))) > 0; });
  // If options.env sets LANG, the inherited LANG entry was removed above and the test's value is
  // added here. An empty value gives "KEY=", a variable that is set but empty.
  for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);
  std::vector<std::string> argv{executable().string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  pid_ = spawn(argv, env, output_file_, options.own_process_group);
  if (options.wait_for_control) connect_control(std::chrono::seconds(30));
}

AppProcess::~AppProcess() {
  // The order matters: the connection goes first, then the process, and the home last, because the
  // running application still writes its log there.
  if (socket_ >= 0) close(socket_);
  terminate();
  if (own_home_) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

void AppProcess::terminate() {
  // A stored status means the pid was already reaped and may belong to another process by now, so
  // no signal is sent.
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  // A timeout stores nothing, so the method can be called again. Any other result is final.
  exit_status_ = wait_pid(pid_, timeout);
  return exit_status_;
}

std::string AppProcess::output() const {
  std::ifstream in(output_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void AppProcess::connect_control(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(control_)) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The path must fit into sun_path as a whole. The zeroed struct and the one byte left out
      // keep it terminated.
      std::strncpy(address.sun_path, control_.c_str(), sizeof(address.sun_path) - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socket_ = fd;
        return;
      }
      // The file can exist before the application listens on it. A refused connection just drops
      // this socket, and the next round tries with a new one.
      close(fd);
    }
    int status = 0;
    // Noticing an early exit here fails the test at once, with the output, instead of after the
    // full timeout. The status is stored because waitpid can deliver it only once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      throw std::runtime_error("app exited early:\n" + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("control socket did not appear:\n" + output());
}

nlohmann::json AppProcess::op(nlohmann::json request, std::chrono::milliseconds timeout) {
  if (socket_ < 0) throw std::runtime_error("no control connection");
  const int id = next_id_++;
  request["id"] = id;
  const std::string line = request.dump() + "\n";
  if (::send(socket_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("control write failed");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // pending_ outlives the call, since one recv can bring half a line or several. It is searched
    // before polling, because poll does not report data that was already read.
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      auto reply = nlohmann::json::parse(pending_.substr(0, newline));
      pending_.erase(0, newline + 1);
      // Skips late answers: if request 7 timed out and its reply arrives while request 8 waits,
      // the ids differ and the line is dropped.
      if (reply.value("id", -1) != id) continue;
      if (reply.contains("err")) throw std::runtime_error("control: " + reply["err"].get<std::string>());
      return reply["ok"];
    }
    // Computed anew each round, so a reply that comes in many pieces still has to meet the one
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("control reply timed out for " + request.dump());
    pollfd pfd{socket_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("control connection closed:\n" + output());
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

nlohmann::json AppProcess::script(const std::string& body, const std::string& window,
                                  std::chrono::milliseconds timeout) {
  return op({{"op", "script"}, {"window", window}, {"script", body}}, timeout);
}

nlohmann::json AppProcess::wait_for(const std::string& expression, const std::string& window,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      auto value = script("return (" + expression + ");", window);
      // Follows JavaScript truthiness for null, false, 0 and the empty string; an empty array or
      // object counts as true.
      if (!value.is_null() && value != false && value != 0 && value != "") return value;
    } catch (const std::runtime_error&) {
      // The page may still be loading.
    }
    // Every runtime_error from script(), a lost connection included, is retried until this
    // deadline. It is checked only between attempts, so a slow one can overrun it.
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("timed out waiting for " + expression + "\n" + output());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

nlohmann::json AppProcess::invoke(const std::string& command, const nlohmann::json& args, const std::string& window) {
  // The command and its arguments travel as JSON text inside the script.
  const nlohmann::json message = {{"cmd", command}, {"args", args}};
  // JSON text is also a valid JavaScript expression, so quotes in the arguments need no further
  // escaping. An "err" from the bridge is returned, not thrown, and the caller has to look for it.
  auto reply = script("return await window.webkit.messageHandlers.varnox.postMessage(" + message.dump() + ");", window);
  // The bridge answers with the JSON text of {"ok": ...} or {"err": ...}.
  return reply.is_string() ? nlohmann::json::parse(reply.get<std::string>()) : reply;
}

// Runs the application to its end without a control socket and returns wait_pid's result, or -1 if
// it had to be killed at the timeout. Its output goes to a log of its own, apart from that of an
// AppProcess in the same home.
int run_instance(const SessionBus& bus, const fs::path& home, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout) {
  auto env = base_environment(home, bus.address());
  std::vector<std::string> argv{AppProcess::executable().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, env, home / "second-instance.log");
  auto status = wait_pid(pid, timeout);
  if (!status) {
    kill(pid, SIGKILL);
    // Reaps the killed process so that it does not stay behind as a zombie.
    wait_pid(pid, std::chrono::seconds(5));
    return -1;
  }
  return *status;
}

}  // namespace varnox::testing
