#pragma once
// Telling a process apart from whatever later takes its pid: its pid, the
// time it started (in clock ticks since boot, as /proc gives it), its
// executable and its owner. A process recorded by an earlier run of ours is
// signalled only when all of these still match, never on a pid alone.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace varnox::platform {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  std::string exe;  // the resolved path of its executable
  uid_t uid = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a live process (not a zombie, which has no executable);
// nullopt when it does not exist or cannot be read.
std::optional<ProcessIdentity> read_process_identity(pid_t pid);

// Sends `signal` to the process only when it is still `identity` and is
// owned by our real user. The pidfd is opened before the check, so the pid
// cannot change hands between the check and the signal. False when the
// process is gone, another, or the signal failed.
bool signal_same_process(const ProcessIdentity& identity, int signal);

// Whether a process with this identity still exists.
bool same_process_alive(const ProcessIdentity& identity);

}  // namespace varnox::platform
