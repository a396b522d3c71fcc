#pragma once
// A real listener for the port clean-up tests: a forked process that listens
// on 127.0.0.1:<port> and accepts (and drops) every connection until killed.
// It is forked before it binds, so the listener is its own (as `fuser`
// reports it), not the test binary's.
#include <sys/types.h>

#include <cstdint>

namespace varnox::testlib {

inline constexpr uid_t kNobody = 65534;

// Drops to the user nobody in a freshly forked child; false on failure.
bool become_nobody();

struct ListenerProcess {
  pid_t pid = -1;
  // With share_with_nobody: a child of `pid`, running as nobody, that holds
  // the same listening socket.
  pid_t nobody_pid = 0;
};

// Forks a listener (running as root when the tests do). Returns once it
// listens; pid -1 when it could not (the failed child is reaped). The caller
// kills and reaps it (and its nobody child).
ListenerProcess start_listener(std::uint16_t port, bool share_with_nobody = false);

}  // namespace varnox::testlib
