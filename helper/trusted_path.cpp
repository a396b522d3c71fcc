/*
 * Opens a file or directory for root's use while checking who could have altered the path to it.
 * The shared walk resolves the path, then descends from / one descriptor at a time, checking the
 * directories it passes and leaving the last component to its caller. The two general entry points
 * test that last descriptor, and the one for the core first pins the path to the helper's own
 * directory and then adds link-count and mount checks. Tests after the walk use the returned
 * descriptor, so they describe the very file the caller receives.
 */
#include "trusted_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace varnox::helper {

namespace {

// Works on an open descriptor, so the answer holds for the directory the walk goes on from, even
// if its name is pointed elsewhere meanwhile.
VoidResult check_directory(int fd, const std::string& shown, const std::string& subject, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errf("cannot check {}: {}", shown, std::strerror(errno));
  if (st.st_uid != 0) return Errf("refusing {} {}: directory {} is not owned by root", what, subject, shown);
  // Mode 1777 passes because the sticky bit is set; 0775 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Errf("refusing {} {}: directory {} is writable by group or others", what, subject, shown);
  return {};
}

// Opens `path` (absolute) component by component; the last component is
// opened with `last_flags`. Every directory on the way is checked.
Result<TrustedFile> walk(const std::string& path, std::string_view what, int last_flags) {
  if (path.empty() || path.front() != '/') return Errf("{} path must be absolute: {}", what, path);
  char resolved[PATH_MAX];
  // Resolving first lets ordinary links in the given path through. The result holds no links, so
  // one met later in the walk means the path has changed since.
  if (::realpath(path.c_str(), resolved) == nullptr)
    return Errf("cannot resolve {} {}: {}", what, path, std::strerror(errno));
  std::string canonical = resolved;

  std::vector<std::string> parts;
  // For "/usr/bin" this cuts "usr" at 1 to 4 and "bin" at 5 to 8, then stops at 9. For "/" nothing
  // is added, the loop below does not run and the root descriptor itself is returned.
  for (std::size_t pos = 1; pos <= canonical.size();) {
    std::size_t next = canonical.find('/', pos);
    if (next == std::string::npos) next = canonical.size();
    if (next > pos) parts.push_back(canonical.substr(pos, next - pos));
    pos = next + 1;
  }

  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Errf("cannot open /: {}", std::strerror(errno));
  if (auto ok = check_directory(dir.get(), "/", path, what); !ok) return tl::unexpected(ok.error());
  std::string shown;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    shown += "/" + parts[i];
    const bool last = i + 1 == parts.size();
    int flags = last ? last_flags : O_RDONLY | O_DIRECTORY;
    // A symbolic link here fails with ELOOP, or with ENOTDIR when O_DIRECTORY is asked for too,
    // hence both codes below.
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR)
        return Errf("refusing {} {}: {} changed while being checked", what, path, shown);
      return Errf("cannot open {}: {}", shown, std::strerror(errno));
    }
    if (!last) {
      if (auto ok = check_directory(next.get(), shown, path, what); !ok) return tl::unexpected(ok.error());
    }
    dir = std::move(next);
  }
  return TrustedFile{std::move(dir), canonical};
}

}  // namespace

Result<TrustedFile> open_trusted_executable(const std::string& path, std::string_view what) {
  auto file = walk(path, what, O_RDONLY);
  if (!file) return file;
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) return Errf("cannot check {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errf("refusing {} {}: not a regular file", what, path);
  if (st.st_uid != 0) return Errf("refusing {} {}: not owned by root", what, path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Errf("refusing {} {}: writable by group or others", what, path);
  // Root is known to be the owner by now, so the owner's execute bit is the one that counts.
  if ((st.st_mode & S_IXUSR) == 0) return Errf("refusing {} {}: not executable", what, path);
  return file;
}

Result<TrustedFile> open_trusted_directory(const std::string& path, std::string_view what) {
  auto dir = walk(path, what, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir;
  struct stat st {};
  if (::fstat(dir->fd.get(), &st) != 0) return Errf("cannot check {}: {}", path, std::strerror(errno));
  // Unlike the directories above it, this one may not rely on a sticky bit:
  // nobody but root may add entries to it.
  if (st.st_uid != 0) return Errf("refusing {} {}: not owned by root", what, path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Errf("refusing {} {}: writable by group or others", what, path);
  return dir;
}

Result<TrustedFile> open_installed_core(const std::string& requested) {
  if (requested.empty() || requested.front() != '/') return Errf("core path must be absolute: {}", requested);
  char self[PATH_MAX];
  // readlink writes no terminating zero; the string is built from the returned length instead.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Errf("cannot find the helper's own executable: {}", std::strerror(errno));
  std::string own(self, static_cast<std::size_t>(n));
  // Linux appends " (deleted)" to this link's text once the executable has been unlinked, and the
  // directory taken from it would then prove nothing about an installed core.
  if (own.front() != '/' || own.find(" (deleted)") != std::string::npos)
    return Errf("refusing core {}: the helper's own executable {} is gone", requested, own);
  // "/opt/app/helper" gives "/opt/app/sing-box".
  const std::string expected = own.substr(0, own.rfind('/')) + "/sing-box";

  char resolved[PATH_MAX];
  if (::realpath(requested.c_str(), resolved) == nullptr)
    return Errf("cannot resolve core {}: {}", requested, std::strerror(errno));
  // A link that leads to the expected file is accepted; if the expected name is itself a link, its
  // resolved form differs and the request is refused.
  if (expected != resolved)
    return Errf("refusing core {}: only {}, installed beside the helper, may run", requested, expected);

  auto core = open_trusted_executable(expected, "core");
  if (!core) return core;
  struct stat st {};
  struct statvfs fs {};
  if (::fstat(core->fd.get(), &st) != 0 || ::fstatvfs(core->fd.get(), &fs) != 0)
    return Errf("cannot check core {}: {}", expected, std::strerror(errno));
  if (st.st_nlink != 1)
    return Errf("refusing core {}: it has {} hard links; the installed core has one", expected, st.st_nlink);
  if ((fs.f_flag & (ST_NOSUID | ST_NODEV)) != 0)
    return Errf("refusing core {}: it is on a filesystem mounted nosuid or nodev, as user mounts are", expected);
  return core;
}

}  // namespace varnox::helper
