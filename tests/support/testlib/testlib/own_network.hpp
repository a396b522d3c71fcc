#pragma once
// Moves the calling process into a network namespace of its own, with only
// loopback, up. A test binary calls it from a static initialiser, before any
// thread runs (the namespace is the calling thread's, and the threads and
// children started after it), so that fixed ports such as the control port
// cannot collide with suites running at the same time and nothing a core
// tries leaves the machine. Answers false where the binary may not make a
// namespace; it then runs in the one it was given.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace varnox::testlib {

inline bool take_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace varnox::testlib
