#include "core/core_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/log.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core::log";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::chrono::system_clock::time_point to_time_point(const timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

// The entry's own modification time (a link is not followed), or nullopt
// when its metadata cannot be read.
std::optional<std::chrono::system_clock::time_point> modified_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return to_time_point(st.st_mtim);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Both pieces in order, with as few calls as the kernel allows.
void write_all_vectored(int fd, iovec (&pieces)[2]) {
  std::size_t index = 0;
  while (index < 2) {
    ssize_t n = ::writev(fd, pieces + index, static_cast<int>(2 - index));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    while (index < 2 && done >= pieces[index].iov_len) done -= pieces[index++].iov_len;
    if (index < 2) {
      pieces[index].iov_base = static_cast<char*>(pieces[index].iov_base) + done;
      pieces[index].iov_len -= done;
    }
  }
}

// Deflate wrapper that always ends its stream.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() {
    // windowBits 15 + 16 selects the gzip wrapper; without deflateSetHeader
    // zlib writes no name, comment or extra field and a zero mtime.
    ready = deflateInit2(&stream, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

}  // namespace

std::string core_log_date(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string core_log_file_name(std::string_view date) { return fmt::format("sing-box-{}.log", date); }

Result<CoreLogFile> CoreLogFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(platform::os_error_text(errno));
  return CoreLogFile(fd);
}

CoreLogFile::CoreLogFile(int fd) : fd_(fd) {
  try {
    buffer_.reserve(kBufferSize);
  } catch (const std::bad_alloc&) {
    // Lines then go out one at a time.
  }
}

CoreLogFile::CoreLogFile(CoreLogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

CoreLogFile& CoreLogFile::operator=(CoreLogFile&& other) noexcept {
  if (this != &other) {
    flush();
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

CoreLogFile::~CoreLogFile() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

void CoreLogFile::write_line(std::string_view text) noexcept {
  if (fd_ < 0) return;
  if (text.size() >= kBufferSize) {
    // A block of lines as large as the buffer goes out as it is, after what
    // is queued, rather than being copied into the buffer first.
    flush();
    iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>("\n"), 1}};
    write_all_vectored(fd_, pieces);
    return;
  }
  try {
    buffer_.append(text);
    buffer_.push_back('\n');
  } catch (const std::bad_alloc&) {
    // No room to queue it: what is queued goes first, then this line alone.
    flush();
    if (write_all(fd_, reinterpret_cast<const unsigned char*>(text.data()), text.size()))
      write_all(fd_, reinterpret_cast<const unsigned char*>("\n"), 1);
    return;
  }
  if (buffer_.size() >= kBufferSize) flush();
}

void CoreLogFile::flush() noexcept {
  if (fd_ < 0 || buffer_.empty()) return;
  // A failed write loses this buffer only; later lines are tried afresh.
  write_all(fd_, reinterpret_cast<const unsigned char*>(buffer_.data()), buffer_.size());
  buffer_.clear();
}

VoidResult gzip_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Err(platform::os_error_text(errno));
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Err(platform::os_error_text(errno));
  Deflater deflater;
  if (!deflater.ready) return Err("deflate init failed");
  unsigned char input[kCompressChunk];
  unsigned char output[kCompressChunk];
  for (;;) {
    ssize_t n = ::read(in.get(), input, sizeof input);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(platform::os_error_text(errno));
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    deflater.stream.next_in = input;
    deflater.stream.avail_in = static_cast<uInt>(n);
    int status = Z_OK;
    do {
      deflater.stream.next_out = output;
      deflater.stream.avail_out = sizeof output;
      status = deflate(&deflater.stream, flush);
      if (status == Z_STREAM_ERROR) return Err("deflate failed");
      if (!write_all(out.get(), output, sizeof output - deflater.stream.avail_out))
        return Err(platform::os_error_text(errno));
    } while (deflater.stream.avail_out == 0);
    if (flush == Z_FINISH) {
      if (status != Z_STREAM_END) return Err("deflate did not finish");
      break;
    }
  }
  if (::close(out.release()) != 0) return Err(platform::os_error_text(errno));
  return {};
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Calls fn(path, file name) for every entry of `dir`. A directory that cannot
// be listed ends the walk quietly; an entry that cannot be read is skipped
// (readdir has moved past it), so one bad entry costs only itself. A run of
// failures in a row means the listing itself is broken and ends the walk.
template <class Fn>
void for_each_entry(const std::filesystem::path& dir, Fn&& fn, DirectoryReader read) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return;
  constexpr int kMaxFailuresInARow = 16;
  int failures = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = read(listing.get());
    if (!entry) {
      if (errno == 0 || ++failures >= kMaxFailuresInARow) return;
      continue;
    }
    failures = 0;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string text(name);
    fn(dir / text, text);
  }
}

}  // namespace

void rotate_core_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                      std::string_view today, DirectoryReader read) {
  const auto cutoff = now - kLogMaxAge;
  for_each_entry(dir, [&](const std::filesystem::path& path, const std::string& name) {
    if (!starts_with(name, "sing-box-") || !(ends_with(name, ".log") || ends_with(name, ".log.gz"))) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::error_code ec;
    const auto modified = modified_at(path).value_or(now);
    if (modified < cutoff) {
      if (std::filesystem::remove(path, ec) && !ec) log::info(kTarget, "Removed old sing-box log: {}", name);
      return;
    }
    if (!ends_with(name, ".log") || name.find(today) != std::string::npos) return;
    const auto size = std::filesystem::file_size(path, ec);  // follows links
    if (ec || size <= kCompressThreshold) return;
    auto target = path;
    target += ".gz";
    if (!gzip_file(path, target)) return;
    if (!std::filesystem::remove(path, ec) || ec) return;
    log::info(kTarget, "Compressed sing-box log to: {}", target.string());
  }, read);
}

void cleanup_old_varnox_logs_in(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                                DirectoryReader read) {
  std::error_code ec;
  if (dir.empty() || !std::filesystem::exists(dir, ec)) return;
  const auto cutoff = now - kLogMaxAge;
  for_each_entry(dir, [&](const std::filesystem::path& path, const std::string& name) {
    if (!starts_with(name, "Varnox_") || !ends_with(name, ".log")) return;
    auto modified = modified_at(path);
    if (!modified || *modified >= cutoff) return;
    std::error_code removal;
    if (std::filesystem::remove(path, removal) && !removal) {
      log::info(kTarget, "Removed old Varnox log: {}", name);
    } else {
      // remove() reports a file that vanished meanwhile as "nothing removed".
      log::warn(kTarget, "Failed to remove old Varnox log {}: {}", name,
                platform::os_error_text(removal ? removal.value() : ENOENT));
    }
  }, read);
}

void cleanup_old_varnox_logs(const platform::AppHandle& app) {
  cleanup_old_varnox_logs_in(app.paths().log_dir, std::chrono::system_clock::now());
}

}  // namespace varnox::core
