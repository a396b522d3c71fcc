/*
 * Keeps two small text records and a lock file in one checked directory, so that separate helper
 * processes can learn what an earlier one did. All file access goes through the directory
 * descriptor obtained in open(), so a later change of the path cannot redirect it. Reads and
 * writes do not take the lock themselves; a caller that reads and then acts on the answer holds
 * lock() around both.
 */
#include "core_record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "checks.hpp"
#include "trusted_path.hpp"

namespace varnox::helper {

namespace {

constexpr const char* kRecordName = "core.record";
constexpr const char* kDnsRecordName = "dns.record";
constexpr const char* kLockName = "lock";

}  // namespace

Result<RuntimeDir> RuntimeDir::open() {
  const char* override_dir = std::getenv(kRuntimeDirEnv);
  std::string path = override_dir && *override_dir ? override_dir : kDefaultRuntimeDir;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Errf("cannot create runtime directory {}: {}", path, std::strerror(errno));
  auto dir = open_trusted_directory(path, "runtime directory");
  if (!dir) return tl::unexpected(dir.error());
  struct stat st {};
  // mkdir leaves an existing directory's mode alone, so the mode is checked here, on the opened
  // descriptor. Any group or other bit is refused: 0750 & 077 is 050.
  if (::fstat(dir->fd.get(), &st) != 0 || (st.st_mode & 077) != 0)
    return Errf("refusing runtime directory {}: it must be accessible to root only (mode 0700)", path);
  return RuntimeDir(std::move(dir->fd));
}

RuntimeDir::Lock::Lock(int fd) : fd_(fd) {}
RuntimeDir::Lock::~Lock() {
  // A forked child shares this lock through its copy of the descriptor, so closing ours alone
  // could leave it held; LOCK_UN releases it for both.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

// Blocks until the lock is free. Each call opens the file anew, and flock treats that as a
// separate holder, so calling this again while the same process still holds a Lock would wait
// forever.
Result<std::unique_ptr<RuntimeDir::Lock>> RuntimeDir::lock() const {
  int fd = ::openat(fd_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errf("cannot open lock file: {}", std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int saved = errno;
      ::close(fd);
      return Errf("cannot lock: {}", std::strerror(saved));
    }
  }
  return std::make_unique<Lock>(fd);
}

std::string RuntimeDir::read_text(const char* name) const {
  UniqueFd fd(::openat(fd_.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[4096];
  // Bounds the size: after sixteen full reads of 4096 bytes the text holds 65536 and the loop
  // ends. A read error returns empty text instead of a partial record, and the parsers take empty
  // text as no record.
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0 && text.size() < 65536;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Writes a temporary file and renames it over the old one, so a reader sees the old record or the
// new one, never half of one. A failure before the rename leaves the old record in place.
VoidResult RuntimeDir::write_text(const char* name, const std::string& text) const {
  const std::string tmp = std::string(name) + ".tmp";
  ::unlinkat(fd_.get(), tmp.c_str(), 0);
  // O_EXCL insists on a new file, which is why a leftover from an interrupted write is unlinked
  // first.
  UniqueFd fd(::openat(fd_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Errf("cannot write {}: {}", name, std::strerror(errno));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0)
    return Errf("cannot write {}: {}", name, std::strerror(errno));
  fd.reset();
  if (::renameat(fd_.get(), tmp.c_str(), fd_.get(), name) != 0)
    return Errf("cannot write {}: {}", name, std::strerror(errno));
  return {};
}

std::optional<CoreRecord> RuntimeDir::read() const {
  std::istringstream in(read_text(kRecordName));
  CoreRecord r;
  long core_pid = 0, helper_pid = 0;
  unsigned long caller = 0;
  if (!(in >> core_pid >> r.core_start >> helper_pid >> r.helper_start >> caller)) return std::nullopt;
  // To kill, a pid of 0 or below means a process group or many processes, so such a record counts
  // as none.
  if (core_pid <= 0 || helper_pid <= 0) return std::nullopt;
  r.core_pid = static_cast<pid_t>(core_pid);
  r.helper_pid = static_cast<pid_t>(helper_pid);
  r.caller = static_cast<uid_t>(caller);
  return r;
}

// Field order must match read(): "1200 55100 1190 55080 1000" is core 1200 started at 55100,
// helper 1190 started at 55080, for uid 1000.
VoidResult RuntimeDir::write(const CoreRecord& r) const {
  return write_text(kRecordName, fmt::format("{} {} {} {} {}\n", r.core_pid, r.core_start, r.helper_pid,
                                             r.helper_start, r.caller));
}

void RuntimeDir::remove() const { ::unlinkat(fd_.get(), kRecordName, 0); }

std::optional<DnsRecord> RuntimeDir::read_dns() const {
  std::istringstream in(read_text(kDnsRecordName));
  DnsRecord r;
  long helper_pid = 0;
  unsigned long caller = 0;
  if (!(in >> helper_pid >> r.helper_start >> caller >> r.iface) || helper_pid <= 0) return std::nullopt;
  r.helper_pid = static_cast<pid_t>(helper_pid);
  r.caller = static_cast<uid_t>(caller);
  // The servers go back to a tool as arguments; they are checked again.
  if (!valid_iface_name(r.iface)) return std::nullopt;
  // One bad address discards the whole record, not just that server. No address at all leaves the
  // list empty, which stands for the interface's own configuration.
  for (std::string server; in >> server;) {
    if (!valid_ip_address(server)) return std::nullopt;
    r.servers.push_back(server);
  }
  return r;
}

// Spaces separate the fields, so the interface name and the addresses must contain none to read
// back unchanged.
VoidResult RuntimeDir::write_dns(const DnsRecord& r) const {
  std::string text = fmt::format("{} {} {} {}", r.helper_pid, r.helper_start, r.caller, r.iface);
  for (const auto& server : r.servers) text += " " + server;
  return write_text(kDnsRecordName, text + "\n");
}

void RuntimeDir::remove_dns() const { ::unlinkat(fd_.get(), kDnsRecordName, 0); }

}  // namespace varnox::helper
