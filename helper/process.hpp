#pragma once
// Facts about other processes, read from /proc, and a handle that signals
// one particular process. A pid alone is not an identity: the process may
// end and its number go to another one between a check and a kill(). A
// pidfd stays bound to the process it was opened for, so the helper checks
// the process through its pid only after it holds the pidfd, and signals
// through the pidfd.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.hpp"

namespace varnox::helper {

struct ProcessFacts {
  pid_t ppid = 0;
  std::uint64_t start = 0;  // start time in clock ticks since boot
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  std::string exe_name;  // the last component of /proc/<pid>/exe
  std::vector<std::string> argv;
};

// Nothing for a process that is gone or a zombie.
std::optional<ProcessFacts> read_process(pid_t pid);
std::optional<std::uint64_t> process_start_time(pid_t pid);
bool same_process_alive(pid_t pid, std::uint64_t start);

// A running sing-box core as the application starts it: executable file
// named "sing-box", first argument "run", real and effective uid `owner`.
bool is_core_of(const ProcessFacts& facts, uid_t owner);

class ProcessHandle {
 public:
  // The process that has `pid` and started at `start`, if it still runs.
  static std::optional<ProcessHandle> open(pid_t pid, std::uint64_t start);
  // The process `pid` if, once held, it passes `check`.
  template <class Check>
  static std::optional<ProcessHandle> open_checked(pid_t pid, Check&& check) {
    auto handle = open_any(pid);
    if (!handle) return std::nullopt;
    auto facts = read_process(pid);
    // Facts read after the pidfd was opened describe its process only if
    // that process is still alive now; otherwise the pid may have moved on.
    if (!facts || !check(*facts) || !handle->alive()) return std::nullopt;
    return handle;
  }

  pid_t pid() const { return pid_; }
  bool alive() const;
  bool signal(int sig) const;  // false when it could not be delivered
  // True once the process has ended, false if it still runs after `limit`.
  bool wait_gone(std::chrono::milliseconds limit) const;

 private:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  static std::optional<ProcessHandle> open_any(pid_t pid);
  pid_t pid_;
  UniqueFd fd_;
};

// The running cores of `owner` whose parent is `parent`, each held.
std::vector<ProcessHandle> find_child_cores(pid_t parent, uid_t owner);

}  // namespace varnox::helper
