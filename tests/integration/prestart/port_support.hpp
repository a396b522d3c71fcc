#pragma once
// For the port clean-up tests: a kill with the rights of a desktop user. The
// listeners and free ports themselves are testlib's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/child_process.hpp"
#include "platform/result.hpp"
#include "testlib/listener_process.hpp"

namespace varnox::testing {

// Kills with the rights of the user nobody, as a desktop user's program
// would: a forked helper drops to nobody and calls kill(). The error is the
// system's text, as with the real clean-up.
inline VoidResult kill_as_nobody(std::uint32_t pid) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    if (!testlib::become_nobody()) ::_exit(255);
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
