/*
 * Gives tests the pieces to start a program, talk to it over loopback TCP and inspect what it
 * printed. A Child sends both output streams to files, so a test can read them while the process
 * still runs, and run() wraps start, wait and collection into one blocking call. The socket
 * helpers build on each other: an HTTP request connects, sends everything and reads until the
 * stream ends. Socket trouble comes back as a value (-1, status 0 or shortened text), while a
 * failed temp directory, pipe or fork throws.
 */
#pragma once
// Test helpers: child processes with captured output, loopback sockets,
// raw HTTP and temp directories. Header-only; POSIX only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace core_testing {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, just like an empty file, so callers cannot
// tell the two apart.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
  {
    // The inner block flushes and closes the stream before the mode changes. The chmod then sets
    // the exact mode, whatever the umask made of it at creation.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Polls `condition` every 20 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is tried before the clock is checked, so even a zero limit evaluates it once,
    // and a slow condition can overrun the limit.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A directory below /tmp, removed with its contents at the end.
class TempDir {
 public:
  // mkdtemp creates the directory with mode 0700; the chmod afterwards opens it up, so that by
  // default a process of another user can enter it.
  explicit TempDir(mode_t mode = 0755) {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnox-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::chmod(path_.c_str(), mode);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal in ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel to pick a port at bind; getsockname then reads back which
  // one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The timeout holds for each recv on its own, not for a whole exchange. A recv that sees no data
  // for 5 s fails, which recv_until treats as the end.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Probes with a real connection that is closed at once, so the server may accept a client that
// sends nothing.
inline bool listening(std::uint16_t port) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sends piece by piece: if 4096 of 10000 bytes are taken first, the next call offers the remaining
// 5904. An error ends it silently, and MSG_NOSIGNAL keeps a closed peer from killing the test with
// SIGPIPE.
inline void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads until `done(text)` holds, the peer closes, or 5 s pass.
inline std::string recv_until(int fd, const std::function<bool(const std::string&)>& done) {
  std::string text;
  char buf[8192];
  // The predicate first sees an empty text. Whatever arrived before a close, error or timeout is
  // still returned, so callers must check that it is complete.
  while (!done(text)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// A status of 0 means that no connection was made or no complete header arrived.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request with "Connection: close"; the body is read to the end.
inline HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::vector<std::string>& headers = {}, const std::string& body = {}) {
  HttpReply reply;
  int fd = connect_to(port);
  if (fd < 0) return reply;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  send_all(fd, request);
  // The predicate is never true, so reading stops only when the server closes, which the
  // Connection header asks for, or on a timeout.
  std::string text = recv_until(fd, [](const std::string&) { return false; });
  ::close(fd);
  auto end = text.find("\r\n\r\n");
  if (text.size() < 12 || end == std::string::npos) return reply;
  // In "HTTP/1.1 200 OK" the code starts after the nine characters "HTTP/1.1 ", so substr(9, 3) is
  // "200"; hence the minimum size of 12 above. The body is kept as sent, with no chunked decoding.
  reply.status = std::stoi(text.substr(9, 3));
  reply.head = text.substr(0, end);
  reply.body = text.substr(end + 4);
  return reply;
}

// A child process with its stdout and stderr written to files.
class Child {
 public:
  struct Options {
    std::vector<std::string> env;   // the whole environment
    std::optional<uid_t> uid;       // run as this user (and its gid)
    bool stdin_pipe = false;        // keep a pipe to its stdin open
    std::filesystem::path output_dir = std::filesystem::temp_directory_path();
  };

  Child(const std::vector<std::string>& argv, const Options& options) {
    static int counter = 0;
    // The process id separates test programs that share a directory, and the counter separates the
    // children of one program.
    std::string stem = "child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    out_path_ = options.output_dir / (stem + ".out");
    err_path_ = options.output_dir / (stem + ".err");
    int in_pipe[2] = {-1, -1};
    // With O_CLOEXEC the child loses both original ends at exec and keeps only the copy on
    // descriptor 0. It holds no write end itself, so close_stdin() really gives it end of file.
    if (options.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_copy = argv, env_copy = options.env;
    std::vector<char*> args, envp;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Opened before the user changes, so the output directory need not be writable for
      // options.uid.
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = options.stdin_pipe ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (options.uid) {
        // The group must change first, because after setuid the process may no longer have the
        // right to do it. Exit code 126 marks this failure, 127 a failed exec.
        if (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (options.stdin_pipe) {
      ::close(in_pipe[0]);
      stdin_fd_ = in_pipe[1];
    }
  }
  ~Child() {
    close_stdin();
    // An unset status means the child was not reaped yet, so its pid still belongs to it. Killing
    // and waiting leaves no zombie behind.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(out_path_, ec);
    std::filesystem::remove(err_path_, ec);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  void close_stdin() {
    // Setting the descriptor to -1 makes a second call, such as the one from the destructor, do
    // nothing.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

  // The raw wait status, or nothing if it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10000ms) {
    // A child can be reaped only once, so the status is kept and later calls answer from it.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return status_ = status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The exit code; -1 for a signal, -2 for still running.
  int exit_code(std::chrono::milliseconds limit = 10000ms) {
    auto s = wait(limit);
    if (!s) return -2;
    return WIFEXITED(*s) ? WEXITSTATUS(*s) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_, err_path_;
};

// Runs a program to its end and returns {exit code, stdout, stderr}.
struct RunResult {
  int code = -2;
  std::string out;
  std::string err;
};
inline RunResult run(const std::vector<std::string>& argv, const Child::Options& options,
                     std::chrono::milliseconds limit = 30000ms) {
  Child child(argv, options);
  RunResult result;
  // Waiting comes first, so that the files are complete when read. After a timeout the code is -2,
  // the texts hold what was written so far, and the Child destructor kills the process.
  result.code = child.exit_code(limit);
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace core_testing
