#pragma once
// The record of the TUN core that "start-tun" is running, kept in a
// root-only runtime directory, and the process facts used to make sure a
// pid still names the same process before it is signalled.
//
// The directory is /run/varnox-tun-helper. Tests may name another one
// through VARNOX_HELPER_RUNTIME_DIR; it must be a root-owned directory
// that only root can enter, like the default. pkexec clears the
// environment, so the variable never reaches a helper started through it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "unique_fd.hpp"

namespace varnox::helper {

inline constexpr const char* kRuntimeDirEnv = "VARNOX_HELPER_RUNTIME_DIR";
inline constexpr const char* kDefaultRuntimeDir = "/run/varnox-tun-helper";

struct CoreRecord {
  pid_t core_pid = 0;
  std::uint64_t core_start = 0;  // start time in clock ticks since boot
  pid_t helper_pid = 0;          // the "start-tun" process that waits for the core
  std::uint64_t helper_start = 0;
  uid_t caller = 0;
};

// Process facts from /proc. start_time is nothing for a process that is
// gone or a zombie.
std::optional<std::uint64_t> process_start_time(pid_t pid);
bool same_process_alive(pid_t pid, std::uint64_t start);
// Real and effective uid.
std::optional<std::pair<uid_t, uid_t>> process_uids(pid_t pid);
// Running sing-box cores (executable file named "sing-box", command "run")
// whose real and effective uid are `uid`.
std::vector<pid_t> find_user_cores(uid_t uid);

// The runtime directory, created 0700 when missing, and checked.
class RuntimeDir {
 public:
  static Result<RuntimeDir> open();

  // Serialises access to the record between helper processes.
  class Lock {
   public:
    explicit Lock(int fd);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    UniqueFd fd_;
  };
  Result<std::unique_ptr<Lock>> lock() const;

  std::optional<CoreRecord> read() const;
  VoidResult write(const CoreRecord& record) const;  // atomically, mode 0600
  void remove() const;

 private:
  explicit RuntimeDir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace varnox::helper
