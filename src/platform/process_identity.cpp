/*
 * Decides whether a recorded pid still means the same process by reading its owner, executable and
 * start time from /proc again. same_process_alive() compares a new reading with the recorded one
 * field by field, and signal_same_process() sends only after that comparison succeeds. Nothing is
 * cached, and a reading that fails at any step counts as no match.
 */
#include "platform/process_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnox::platform {
namespace {

// Field 22 of /proc/<pid>/stat, counted after the command name, which is in
// parentheses and may itself hold spaces and parentheses.
std::optional<std::uint64_t> start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis ends the command name: in "7 (a) b) S 1" the fields after it start at
  // "S", whereas the first one would leave part of the name.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Fields 3 (state) to 21 come first.
  for (int i = 3; i <= 21; ++i)
    if (!(fields >> field)) return std::nullopt;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

}  // namespace

std::optional<ProcessIdentity> read_process_identity(pid_t pid) {
  // kill() takes zero and negative pids as process groups, so they never yield an identity.
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (ec) return std::nullopt;
  const auto start = start_time_of(pid);
  if (!start) return std::nullopt;
  return ProcessIdentity{pid, *start, exe.string(), st.st_uid};
}

bool same_process_alive(const ProcessIdentity& identity) {
  const auto now = read_process_identity(identity.pid);
  return now && *now == identity;
}

bool signal_same_process(const ProcessIdentity& identity, int signal) {
  // This tests the recorded owner; the comparison in same_process_alive() then ensures that the
  // current owner is the same.
  if (identity.uid != ::getuid()) return false;
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, identity.pid, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (same_process_alive(identity)) sent = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), signal, nullptr, 0) == 0;
  ::close(static_cast<int>(fd));
  return sent;
#else
  return same_process_alive(identity) && ::kill(identity.pid, signal) == 0;
#endif
}

}  // namespace varnox::platform
