#include "core_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "trusted_path.hpp"

namespace varnox::helper {

namespace {

constexpr const char* kRecordName = "core.record";
constexpr const char* kLockName = "lock";

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 1));
  std::string field;
  // Fields after the command name start with the state (field 3); the
  // start time is field 22.
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  for (int i = 4; i <= 22; ++i) fields >> field;
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

bool same_process_alive(pid_t pid, std::uint64_t start) {
  auto now = process_start_time(pid);
  return now && *now == start;
}

std::optional<std::pair<uid_t, uid_t>> process_uids(pid_t pid) {
  std::istringstream status(read_small_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream values(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (values >> real >> effective) return std::make_pair(static_cast<uid_t>(real), static_cast<uid_t>(effective));
  }
  return std::nullopt;
}

std::vector<pid_t> find_user_cores(uid_t uid) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    auto uids = process_uids(static_cast<pid_t>(pid));
    if (!uids || uids->first != uid || uids->second != uid) continue;
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    std::string path(exe, static_cast<std::size_t>(n));
    if (const std::string deleted = " (deleted)"; path.size() > deleted.size() &&
                                                  path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    if (path.substr(path.rfind('/') + 1) != "sing-box") continue;
    std::string cmdline = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
    auto first_end = cmdline.find('\0');
    if (first_end == std::string::npos || cmdline.compare(first_end + 1, 4, std::string("run\0", 4)) != 0) continue;
    if (!process_start_time(static_cast<pid_t>(pid))) continue;  // a zombie
    found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

Result<RuntimeDir> RuntimeDir::open() {
  const char* override_dir = std::getenv(kRuntimeDirEnv);
  std::string path = override_dir && *override_dir ? override_dir : kDefaultRuntimeDir;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Errf("cannot create runtime directory {}: {}", path, std::strerror(errno));
  auto dir = open_trusted_directory(path, "runtime directory");
  if (!dir) return tl::unexpected(dir.error());
  struct stat st {};
  if (::fstat(dir->fd.get(), &st) != 0 || (st.st_mode & 077) != 0)
    return Errf("refusing runtime directory {}: it must be accessible to root only (mode 0700)", path);
  return RuntimeDir(std::move(dir->fd));
}

RuntimeDir::Lock::Lock(int fd) : fd_(fd) {}
RuntimeDir::Lock::~Lock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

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

std::optional<CoreRecord> RuntimeDir::read() const {
  UniqueFd fd(::openat(fd_.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[256];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::istringstream in(std::string(buf, static_cast<std::size_t>(n)));
  CoreRecord r;
  long core_pid = 0, helper_pid = 0;
  unsigned long caller = 0;
  if (!(in >> core_pid >> r.core_start >> helper_pid >> r.helper_start >> caller)) return std::nullopt;
  if (core_pid <= 0 || helper_pid <= 0) return std::nullopt;
  r.core_pid = static_cast<pid_t>(core_pid);
  r.helper_pid = static_cast<pid_t>(helper_pid);
  r.caller = static_cast<uid_t>(caller);
  return r;
}

VoidResult RuntimeDir::write(const CoreRecord& r) const {
  std::string text = std::to_string(r.core_pid) + " " + std::to_string(r.core_start) + " " +
                     std::to_string(r.helper_pid) + " " + std::to_string(r.helper_start) + " " +
                     std::to_string(r.caller) + "\n";
  const std::string tmp = std::string(kRecordName) + ".tmp";
  ::unlinkat(fd_.get(), tmp.c_str(), 0);
  UniqueFd fd(::openat(fd_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Errf("cannot write core record: {}", std::strerror(errno));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0)
    return Errf("cannot write core record: {}", std::strerror(errno));
  fd.reset();
  if (::renameat(fd_.get(), tmp.c_str(), fd_.get(), kRecordName) != 0)
    return Errf("cannot write core record: {}", std::strerror(errno));
  return {};
}

void RuntimeDir::remove() const { ::unlinkat(fd_.get(), kRecordName, 0); }

}  // namespace varnox::helper
