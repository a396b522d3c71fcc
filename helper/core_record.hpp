#pragma once
// What "start-tun" did, kept in a root-only runtime directory: the TUN core
// it runs, and the DNS change it made. The other sub-commands act only on
// these records, never on processes or servers a caller names.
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
#include "process.hpp"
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

// The DNS servers start-tun replaced on an interface. It is written before
// the change and removed once they are back, so a start-tun that was killed
// leaves it for "stop-tun" or "dns-restore" to finish.
struct DnsRecord {
  pid_t helper_pid = 0;  // the "start-tun" process that made the change
  std::uint64_t helper_start = 0;
  uid_t caller = 0;
  std::string iface;
  std::vector<std::string> servers;  // empty: the interface's own configuration
};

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

  // Anything unreadable or invalid reads as no record.
  std::optional<DnsRecord> read_dns() const;
  VoidResult write_dns(const DnsRecord& record) const;
  void remove_dns() const;

 private:
  explicit RuntimeDir(UniqueFd fd) : fd_(std::move(fd)) {}
  std::string read_text(const char* name) const;
  VoidResult write_text(const char* name, const std::string& text) const;
  UniqueFd fd_;
};

}  // namespace varnox::helper
