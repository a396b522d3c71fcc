#include "testlib/listener_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnox::testlib {
namespace {

[[noreturn]] void accept_forever(int fd) {
  for (;;) {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection >= 0) ::close(connection);
  }
}

}  // namespace

bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

ListenerProcess start_listener(std::uint16_t port, bool share_with_nobody) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here: the test binary has threads.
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
  // The child writes only once it listens; a child that could not bind
  // exits, and the read sees the end of the pipe.
  if (pid > 0 && ::read(ready[0], &shared, sizeof shared) == static_cast<ssize_t>(sizeof shared)) {
    listener.pid = pid;
    listener.nobody_pid = shared;
  } else if (pid > 0) {
    ::waitpid(pid, nullptr, 0);
  }
  ::close(ready[0]);
  return listener;
}

}  // namespace varnox::testlib
