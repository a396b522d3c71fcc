/*
 * Replaces files through a temporary sibling, creates private directories on the way, and reads
 * files back either whole or under a size limit. A write runs in a fixed order: directories,
 * temporary file, mode, bytes, flush, rename, directory flush. A failure after the temporary file
 * is created, up to and including the rename, removes it and leaves the target untouched.
 * Concurrent writers share only the name counter and the mutex-guarded test hook; when they write
 * the same target, the last rename wins.
 */
#include "platform/plugins/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace varnox::platform {
namespace fs = std::filesystem;
namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_hook;
// Sets apart the temporary names of threads in one process; the pid in the name sets apart
// processes.
std::atomic<unsigned> g_counter{0};

std::string errno_text() { return std::strerror(errno); }

// One write may accept fewer bytes than asked, so the view shrinks by the count taken until it is
// empty. A call interrupted by a signal is repeated. Empty input succeeds without a write.
VoidResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void set_atomic_write_hook_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

fs::path corrupt_copy_path(const fs::path& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  fs::path aside = path;
  // The suffix joins the file name without a separator: "a.json" becomes
  // "a.json.corrupt-1700000000000". Two calls for one path in the same millisecond give the same
  // name.
  aside += fmt::format(".corrupt-{}", stamp);
  return aside;
}

VoidResult create_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away, never added any; set it exactly.
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  // Saved at once, since the directory check below may change errno.
  const int error = errno;
  std::error_code ec;
  if (error == EEXIST && fs::is_directory(dir, ec)) return {};  // made by another thread meanwhile
  return Errf("cannot create directory {}: {}", dir.string(), std::strerror(error));
}

VoidResult create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents come first: for /x/a/b with only /x present, a is made and then b. The recursion ends
  // at an existing directory, at a relative name without a parent, or at the root, which is its
  // own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
  }
  return create_private_directory(dir);
}

VoidResult write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  // A bare file name has no parent path, so "." is used. The temporary file must share the
  // target's directory because rename does not work across file systems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = create_private_directories(dir); !made) return made;

  std::error_code ec;
  const fs::path temp = dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), g_counter++);
  ::unlink(temp.c_str());  // a leftover of a crashed writer that had our pid
  // Private from the start; the exact mode is set before any byte is in it,
  // so the umask cannot change it and the contents are never more readable
  // than the target will be.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errf("cannot create {}: {}", temp.string(), errno_text());
  auto written = ::fchmod(fd, mode & 07777) != 0 ? VoidResult(Err(errno_text())) : VoidResult{};
  if (written) written = write_all(fd, bytes);
  // The data is flushed before the rename; otherwise a crash could leave the new name pointing at
  // missing contents.
  if (written && ::fsync(fd) != 0) written = Err(errno_text());
  ::close(fd);
  if (!written) {
    fs::remove(temp, ec);
    return Errf("cannot write {}: {}", temp.string(), written.error());
  }

  std::function<void(const fs::path&)> hook;
  {
    // The hook is copied under the lock and called after its release, so it may replace itself
    // without deadlock and does not hold up other writers.
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(temp);

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The reason is captured before the cleanup can overwrite errno.
    const std::string reason = errno_text();
    fs::remove(temp, ec);
    return Errf("cannot replace {}: {}", path.string(), reason);
  }
  // Make the rename itself durable.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errf("cannot read {}: {}", path.string(), errno_text());
  std::ostringstream out;
  // An empty file sets the fail bit on the output stream, not on the input, so it yields an empty
  // string rather than an error.
  out << in.rdbuf();
  if (in.bad()) return Errf("cannot read {}: {}", path.string(), errno_text());
  return out.str();
}

Result<std::string> read_small_regular_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errf("cannot read {}: {}", path.string(), errno_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Type and size are taken from the open descriptor, so they describe the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return Errf("cannot read {}: {}", path.string(), errno_text());
  if (!S_ISREG(info.st_mode)) return Errf("cannot read {}: not a regular file", path.string());
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
    return Errf("cannot read {}: larger than {} bytes", path.string(), max_bytes);
  // One byte more than allowed, to notice a file that grew since fstat.
  std::string text(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errf("cannot read {}: {}", path.string(), errno_text());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With a limit of 10 the buffer holds 11 bytes: a file of 10 ends at a zero read and passes,
  // while an eleventh byte fails here.
  if (got > max_bytes) return Errf("cannot read {}: larger than {} bytes", path.string(), max_bytes);
  text.resize(got);
  return text;
}

}  // namespace varnox::platform
