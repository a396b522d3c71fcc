#include "platform/plugins/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace varnox::platform {
namespace fs = std::filesystem;
namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_hook;
std::atomic<unsigned> g_counter{0};

std::string errno_text() { return std::strerror(errno); }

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
  aside += fmt::format(".corrupt-{}", stamp);
  return aside;
}

VoidResult create_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away, never added any; set it exactly.
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  const int error = errno;
  std::error_code ec;
  if (error == EEXIST && fs::is_directory(dir, ec)) return {};  // made by another thread meanwhile
  return Errf("cannot create directory {}: {}", dir.string(), std::strerror(error));
}

VoidResult create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
  }
  return create_private_directory(dir);
}

VoidResult write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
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
  if (written && ::fsync(fd) != 0) written = Err(errno_text());
  ::close(fd);
  if (!written) {
    fs::remove(temp, ec);
    return Errf("cannot write {}: {}", temp.string(), written.error());
  }

  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(temp);

  if (::rename(temp.c_str(), path.c_str()) != 0) {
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
  out << in.rdbuf();
  if (in.bad()) return Errf("cannot read {}: {}", path.string(), errno_text());
  return out.str();
}

}  // namespace varnox::platform
