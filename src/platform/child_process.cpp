// Spawned children with an event stream. Each child gets a session on a
// strand of the caller's executor: it reads both pipes, splits them into
// lines, watches the child's exit through a pidfd (or a waiting thread on
// kernels without one), reaps it, and reports termination after the output.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_process_detail.hpp"
#include "platform/child_process_events.hpp"
#include "platform/paths.hpp"

namespace varnox::platform {
namespace {

using detail::Fd;

// How long the pipes may stay open after the child exited (a grandchild that
// inherited them) before termination is reported anyway.
constexpr auto kPipeGrace = std::chrono::milliseconds(100);

// Read sizes: a consumer of line blocks takes output in bulk, so its pipes
// hold more and are read in larger pieces (fewer wake-ups and events per
// megabyte); other children keep the usual pipe and a smaller buffer.
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kBlockReadBytes = 512 * 1024;
constexpr int kBlockPipeBytes = 1024 * 1024;
static_assert(kBlockReadBytes < kMaxLineBytes, "a block read must not hold a line over the bound");
// A block at least this long is copied into a reused text from the pool; a
// shorter one (a trickle of output) gets a text of its own size.
constexpr std::size_t kPooledBytes = 16 * 1024;
// Used texts kept for reuse: enough for what is queued (up to the queue's
// limit plus a read per stream) and what the consumer holds, and bounded so
// that memory stays flat however much the child writes.
constexpr std::size_t kPoolBuffers = 4;
constexpr std::size_t kPoolMaxCapacity = 2 * kBlockReadBytes;

}  // namespace

// Texts of a line-block child going round: the session copies a read's
// lines into one and hands it to the consumer, which gives it back once used,
// so that the next read lands in memory already in place (no allocation and
// no fresh pages per read). The consumer returns texts from its own thread,
// hence the lock.
class CommandEvents::BlockPool {
 public:
  // A text with room for a whole read.
  std::string take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::string text = std::move(free_.back());
        free_.pop_back();
        return text;
      }
    }
    std::string text;
    text.reserve(kBlockReadBytes);
    return text;
  }

  void give(std::string&& text) {
    // Only texts that take() made or gave out: a text the consumer made
    // afresh (a decoded copy, say) may be of any size.
    if (text.capacity() < kBlockReadBytes || text.capacity() > kPoolMaxCapacity) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kPoolBuffers) free_.push_back(std::move(text));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const asio::any_io_executor& executor, pid_t pid, Fd stdout_fd, Fd stderr_fd, Fd pidfd,
          std::weak_ptr<CommandEvents::Impl> events, std::shared_ptr<std::atomic<bool>> reaped,
          std::shared_ptr<CommandEvents::BlockPool> pool)
      : strand_(asio::make_strand(executor)),
        pid_(pid),
        pool_(std::move(pool)),
        streams_{Stream(strand_, std::move(stdout_fd), CommandEvent::Kind::Stdout, line_blocks()),
                 Stream(strand_, std::move(stderr_fd), CommandEvent::Kind::Stderr, line_blocks())},
        grace_(strand_),
        events_(std::move(events)),
        reaped_(std::move(reaped)) {
    if (pidfd) pidfd_.emplace(strand_, pidfd.release());
  }

  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      for (std::size_t i = 0; i < self->streams_.size(); ++i) {
        if (self->streams_[i].open) self->read(i);
      }
      self->watch_exit();
    });
  }

 private:
  struct Stream {
    Stream(asio::strand<asio::any_io_executor>& strand, Fd fd, CommandEvent::Kind kind, bool line_blocks)
        : descriptor(strand), kind(kind), buffer_size(line_blocks ? kBlockReadBytes : kReadBytes) {
      if (fd) {
        // Best effort: above the system's limit for us the pipe keeps its size.
        if (line_blocks) (void)::fcntl(fd.get(), F_SETPIPE_SZ, kBlockPipeBytes);
        descriptor.assign(fd.release());
        open = true;
        buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
      }
    }
    asio::posix::stream_descriptor descriptor;
    CommandEvent::Kind kind;
    bool open = false;
    bool paused = false;  // not read while the consumer is behind
    std::string partial;
    std::size_t buffer_size;
    // Reads land here, never cleared: a std::string would be zero-filled
    // each time it grows back to a read's size.
    std::unique_ptr<char[]> buffer;  // only for an open stream
  };

  // Adds bytes of an unfinished line. A child that never ends its line must
  // not grow us without bound: every kMaxLineBytes go out as a line.
  static void append_partial(Stream& stream, std::string_view bytes, std::vector<CommandEvent>& lines) {
    while (stream.partial.size() + bytes.size() > kMaxLineBytes) {
      const std::size_t room = kMaxLineBytes - stream.partial.size();
      stream.partial.append(bytes.substr(0, room));
      bytes.remove_prefix(room);
      lines.push_back(CommandEvent{stream.kind, std::move(stream.partial), std::nullopt, std::nullopt});
      stream.partial.clear();
    }
    stream.partial.append(bytes);
  }

  void push(CommandEvent event) {
    if (auto events = events_.lock()) events->push(std::move(event));
  }

  void read(std::size_t index) {
    Stream& stream = streams_[index];
    stream.descriptor.async_read_some(
        asio::buffer(stream.buffer.get(), stream.buffer_size),
        [self = shared_from_this(), index](const asio::error_code& ec, std::size_t n) { self->on_read(index, ec, n); });
  }

  // Whether complete lines go out as blocks (with texts from the pool).
  bool line_blocks() const noexcept { return pool_ != nullptr; }

  // A block of complete lines as an event's text.
  std::string block_text(std::string_view block) {
    if (block.size() < kPooledBytes) return std::string(block);
    std::string text = pool_->take();
    text.assign(block);
    return text;
  }

  void on_read(std::size_t index, const asio::error_code& ec, std::size_t n) {
    Stream& stream = streams_[index];
    // Every complete line of the chunk goes out with one push.
    std::vector<CommandEvent> lines;
    std::string_view data(stream.buffer.get(), n);
    std::size_t start = 0;
    for (auto pos = data.find('\n'); pos != std::string_view::npos; pos = data.find('\n', start)) {
      const std::string_view piece = data.substr(start, pos - start);
      if (!stream.partial.empty() || piece.size() > kMaxLineBytes) {
        append_partial(stream, piece, lines);
        lines.push_back(CommandEvent{stream.kind, std::move(stream.partial), std::nullopt, std::nullopt});
        stream.partial.clear();
      } else if (line_blocks()) {
        // Every complete line left in this read goes out as one block: no
        // string per line (a read holds less than kMaxLineBytes).
        const auto last = data.rfind('\n');
        lines.push_back(CommandEvent{stream.kind, block_text(data.substr(start, last - start)), std::nullopt,
                                     std::nullopt});
        start = last + 1;
        break;
      } else {
        lines.push_back(CommandEvent{stream.kind, std::string(piece), std::nullopt, std::nullopt});
      }
      start = pos + 1;
    }
    append_partial(stream, data.substr(start), lines);
    if (!ec) {
      if (push_lines(lines)) {
        stream.paused = true;  // resumed once the consumer caught up
      } else {
        read(index);
      }
      return;
    }
    if (ec != asio::error::eof) {
      lines.push_back(CommandEvent{CommandEvent::Kind::Error,
                                   fmt::format("reading child output failed: {}", ec.message()), std::nullopt,
                                   std::nullopt});
    }
    if (!stream.partial.empty()) {
      lines.push_back(CommandEvent{stream.kind, std::move(stream.partial), std::nullopt, std::nullopt});
      stream.partial.clear();
    }
    if (!lines.empty()) push_lines(lines);
    asio::error_code ignored;
    stream.descriptor.close(ignored);
    stream.open = false;
    progress();
  }

  // Queues `lines`; true when the queue is over its limit and reading must
  // pause. With no consumer left the lines are dropped and reading goes on.
  bool push_lines(std::vector<CommandEvent>& lines) {
    auto events = events_.lock();
    if (!events) return false;
    return events->push_all(lines, [self = shared_from_this()] {
      auto strand = self->strand_;
      asio::post(strand, [self = std::move(self)] { self->resume_reading(); });
    });
  }

  void resume_reading() {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i].open && streams_[i].paused) {
        streams_[i].paused = false;
        read(i);
      }
    }
    // The grace for a grandchild's pipes counts only time spent reading.
    if (grace_deferred_) {
      grace_deferred_ = false;
      arm_grace();
    }
  }

  bool any_paused() const noexcept {
    return (streams_[0].open && streams_[0].paused) || (streams_[1].open && streams_[1].paused);
  }

  void watch_exit() {
    if (pidfd_) {
      pidfd_->async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](const asio::error_code&) { self->reap_now(); });
      return;
    }
    // No pidfd: a thread of its own blocks in waitpid for this pid only. The
    // session keeps its context busy meanwhile; the thread hands its
    // reference over with the result and touches nothing of the context
    // afterwards (the context may be gone by the time the thread ends).
    waiting_work_.emplace(asio::prefer(strand_.get_inner_executor(), asio::execution::outstanding_work.tracked));
    std::thread([self = shared_from_this(), pid = pid_, context = strand_.get_inner_executor()]() mutable {
      int status = 0;
      int error = 0;
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
          error = errno;
          break;
        }
      }
      // Through the plain (untracked) executor: neither it nor its copies
      // touch the context when destroyed on this thread. The hop onto the
      // strand happens on the context's own thread.
      asio::post(context, [self = std::move(self), status, error]() mutable {
        auto strand = self->strand_;
        asio::post(strand, [self = std::move(self), status, error] { self->on_exited(status, error); });
      });
    }).detach();
  }

  void reap_now() {
    int status = 0;
    int error = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    asio::error_code ignored;
    pidfd_->close(ignored);
    on_exited(status, error);
  }

  void on_exited(int status, int error) {
    waiting_work_.reset();
    reaped_->store(true);
    exited_ = true;
    if (error != 0) {
      push(CommandEvent{CommandEvent::Kind::Error, fmt::format("waitpid failed: {}", os_error_text(error)),
                        std::nullopt, std::nullopt});
    } else {
      std::tie(code_, signal_) = detail::decode_wait_status(status);
    }
    if (!all_closed()) arm_grace();
    progress();
  }

  void arm_grace() {
    grace_.expires_after(kPipeGrace);
    grace_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted || self->terminated_sent_) return;
      // Output held back for a slow consumer is the child's own, not a
      // grandchild's: it still comes before termination.
      if (self->any_paused()) {
        self->grace_deferred_ = true;
        return;
      }
      self->send_terminated();
    });
  }

  bool all_closed() const noexcept { return !streams_[0].open && !streams_[1].open; }

  void send_terminated() {
    if (terminated_sent_) return;
    terminated_sent_ = true;
    push(CommandEvent{CommandEvent::Kind::Terminated, {}, code_, signal_});
  }

  // Termination goes out once the child was reaped and its output drained
  // (or the grace ran out); the stream ends when both hold.
  void progress() {
    if (!exited_ || !all_closed()) return;
    grace_.cancel();
    send_terminated();
    if (auto events = events_.lock()) events->close();
  }

  asio::strand<asio::any_io_executor> strand_;
  pid_t pid_;
  std::shared_ptr<CommandEvents::BlockPool> pool_;  // line blocks only
  std::array<Stream, 2> streams_;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  std::optional<asio::any_io_executor> waiting_work_;  // tracked while a waitpid thread waits
  asio::steady_timer grace_;
  std::weak_ptr<CommandEvents::Impl> events_;
  std::shared_ptr<std::atomic<bool>> reaped_;
  bool exited_ = false;
  bool terminated_sent_ = false;
  bool grace_deferred_ = false;  // the grace ran out while reading was paused
  std::optional<int> code_;
  std::optional<int> signal_;
};

// Writes everything, with SIGPIPE held back on this thread so that a child
// that closed its stdin gives EPIPE instead of ending our process.
int write_all_no_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int error = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return error;
}

}  // namespace

class ChildHandle::Impl {
 public:
  Impl(pid_t pid, Fd stdin_fd, Fd pidfd, std::shared_ptr<std::atomic<bool>> reaped)
      : pid_(pid), stdin_(std::move(stdin_fd)), pidfd_(std::move(pidfd)), reaped_(std::move(reaped)) {}

  pid_t pid() const noexcept { return pid_; }

  VoidResult write_stdin(std::string_view bytes) {
    std::lock_guard lock(stdin_mutex_);
    if (!stdin_) return Err("stdin is not piped");
    if (int error = write_all_no_sigpipe(stdin_.get(), bytes); error != 0) return Err(os_error_text(error));
    return {};
  }

  // Through the pidfd when there is one, so a recycled pid is never hit.
  int send_signal(int signal) {
#ifdef SYS_pidfd_send_signal
    if (pidfd_) {
      if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0) return 0;
      if (errno != ENOSYS) return errno;
    }
#endif
    if (reaped_->load()) return ESRCH;
    return ::kill(pid_, signal) == 0 ? 0 : errno;
  }

 private:
  pid_t pid_;
  std::mutex stdin_mutex_;
  Fd stdin_;
  Fd pidfd_;
  std::shared_ptr<std::atomic<bool>> reaped_;
};

CommandEvents::CommandEvents(std::shared_ptr<Impl> impl, std::shared_ptr<BlockPool> pool)
    : impl_(std::move(impl)), pool_(std::move(pool)) {}

void CommandEvents::recycle(std::string&& text) {
  if (pool_) pool_->give(std::move(text));
}

asio::awaitable<std::optional<CommandEvent>> CommandEvents::next() {
  auto impl = impl_;
  for (;;) {
    bool ended = false;
    if (auto event = impl->try_pop(ended)) co_return event;
    if (ended) co_return std::nullopt;
    co_await impl->async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::vector<CommandEvent>> CommandEvents::next_batch() {
  auto impl = impl_;
  std::vector<CommandEvent> batch;
  for (;;) {
    bool ended = false;
    impl->take_all(batch, ended);
    if (!batch.empty() || ended) co_return batch;
    co_await impl->async_wait(asio::use_awaitable);
  }
}

ChildHandle::ChildHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildHandle::~ChildHandle() = default;

pid_t ChildHandle::pid() const noexcept { return impl_->pid(); }

VoidResult ChildHandle::write_stdin(std::string_view bytes) { return impl_->write_stdin(bytes); }

VoidResult ChildHandle::send_signal(int signal, int* errno_out) {
  int error = impl_->send_signal(signal);
  if (error == 0) return {};
  if (errno_out) *errno_out = error;
  return Err(strerror_text(error));
}

Result<SpawnedChild> spawn_child(const CommandSpec& command, const asio::any_io_executor& executor) {
  detail::Pipe in, out, err;
  detail::ChildStdio stdio;
  if (!command.inherit_stdio) {
    for (auto* pipe : {&in, &out, &err}) {
      auto made = detail::make_pipe();
      if (!made) return tl::unexpected(made.error());
      *pipe = std::move(*made);
    }
    stdio = {in.read.get(), out.write.get(), err.write.get()};
  }
  auto pid = command.parent_death_signal ? detail::spawn_process_tied(command, stdio)
                                         : detail::spawn_process(command, stdio);
  // The child's ends must go now, or the pipes would never reach EOF.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!pid) return tl::unexpected(pid.error());

  Fd pidfd = detail::open_pidfd(*pid);
  Fd handle_pidfd;
  if (pidfd) handle_pidfd.reset(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 3));

  auto reaped = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<CommandEvents::Impl>();
  auto pool = command.line_blocks ? std::make_shared<CommandEvents::BlockPool>() : nullptr;
  auto session = std::make_shared<Session>(executor, *pid, std::move(out.read), std::move(err.read), std::move(pidfd),
                                           events, reaped, pool);
  session->start();
  auto handle = std::make_shared<ChildHandle::Impl>(*pid, std::move(in.write), std::move(handle_pidfd), reaped);
  return SpawnedChild{CommandEvents(events, std::move(pool)), std::make_unique<ChildHandle>(std::move(handle))};
}

std::filesystem::path sidecar_path(std::string_view name) { return executable_dir() / std::string(name); }

}  // namespace varnox::platform
