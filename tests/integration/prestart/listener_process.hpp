#pragma once
// Real listeners for port clean-up tests: forked processes that listen on
// 127.0.0.1:<port> and accept (and drop) every connection until killed.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/child_process.hpp"
#include "platform/result.hpp"

namespace varnox::testing {

inline constexpr uid_t kNobody = 65534;

// Drops to the user nobody in a freshly forked child; false on failure.
inline bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// A port that nothing listens on right now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct ListenerProcess {
  pid_t pid = -1;
  // With share_with_nobody: a child of `pid`, running as nobody, that holds
  // the same listening socket.
  pid_t nobody_pid = 0;
};

[[noreturn]] inline void accept_forever(int fd) {
  for (;;) {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection >= 0) ::close(connection);
  }
}

// Forks a listener (running as root when the tests do). Returns once it
// listens; pid -1 when it could not.
inline ListenerProcess start_listener(std::uint16_t port, bool share_with_nobody = false) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_t shared = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) ::_exit(1);
    if (share_with_nobody) {
      shared = ::fork();
      if (shared == 0) {
        if (!become_nobody()) ::_exit(1);
        accept_forever(fd);
      }
    }
    (void)!::write(ready[1], &shared, sizeof shared);
    ::close(ready[1]);
    accept_forever(fd);
  }
  ::close(ready[1]);
  ListenerProcess listener;
  pid_t shared = 0;
  if (pid > 0 && ::read(ready[0], &shared, sizeof shared) == static_cast<ssize_t>(sizeof shared)) {
    listener.pid = pid;
    listener.nobody_pid = shared;
  } else if (pid > 0) {
    ::waitpid(pid, nullptr, 0);
  }
  ::close(ready[0]);
  return listener;
}

// Kills with the rights of the user nobody, as a desktop user's program
// would: a forked helper drops to nobody and calls kill(). The error is the
// system's text, as with the real clean-up.
inline VoidResult kill_as_nobody(std::uint32_t pid) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    if (!become_nobody()) ::_exit(255);
    ::_exit(::kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(helper, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  if (code == 0) return {};
  if (code == 255) return Err("could not become nobody");
  return Err(platform::os_error_text(code));  // as send_sigkill words it
}

}  // namespace varnox::testing
