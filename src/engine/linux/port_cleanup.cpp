/*
 * Frees a loopback TCP port by probing it, asking fuser for process ids, killing them and probing
 * again until the port is quiet or a deadline passes. Success is judged by the probe alone, not by
 * whether the signals were delivered. The kill function is passed in, so the cleanup can run with
 * a substitute for the real signal. The wait sleeps on the calling thread. Failures come back as
 * one of two variant cases, which to_string turns into text.
 */
#include "engine/linux/port_cleanup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/ranges.h>

#include "utils/utf8_lossy.hpp"
#include "platform/debug_text.hpp"
#include "platform/child_process.hpp"

namespace varnox::engine {
namespace {

// Owns the descriptor, so every early return of the probe closes it. Copying is deleted because
// two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Unicode White_Space at `text[i]` (valid UTF-8): its byte length, or 0.
std::size_t white_space_length(std::string_view text, std::size_t i) {
  // Reads past the end yield 0, which matches no continuation byte, so a sequence cut off at the
  // end is not taken for white space.
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned char c = byte(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned char d = byte(i + 2);
    // In valid UTF-8 the third byte is at least 0x80, so the first test covers exactly 0x80 to
    // 0x8A.
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::optional<std::uint32_t> parse_pid(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value far from wrapping, however long the digit
    // run is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool port_in_use(std::uint16_t port) {
  // Non-blocking, so that connect returns at once and poll below sets the time limit.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // EINPROGRESS means the handshake is still under way; any other failure, such as a refusal,
  // counts as not in use.
  if (errno != EINPROGRESS) return false;
  pollfd waiting{sock.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(kPortProbeTimeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  // A socket also turns writable when its connection attempt fails, so SO_ERROR has to tell a
  // completed connection (0) from a refused one.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

std::vector<std::uint32_t> parse_fuser_output(std::string_view stdout_text, std::string_view stderr_text) {
  // fuser writes " <pid>" pieces to stdout without a final line feed and
  // "<port>/tcp:" to stderr; joined without a separator, the last pid would
  // run into the port name and be lost.
  std::string joined(stdout_text);
  joined.push_back('\n');
  joined.append(stderr_text);
  // The white space scan relies on valid UTF-8, which raw command output does not guarantee.
  const std::string text = utils::utf8_lossy(joined);
  std::vector<std::uint32_t> pids;
  std::size_t start = 0;
  std::size_t i = 0;
  // Running one step past the end treats the end as white space, which flushes the last piece. For
  // stdout " 812 97" and stderr "7890/tcp:" the pieces are 812, 97 and "7890/tcp:"; the last
  // contains non-digits and is dropped.
  while (i <= text.size()) {
    const std::size_t space = i < text.size() ? white_space_length(text, i) : 1;
    if (space == 0) {
      ++i;
      continue;
    }
    if (i > start) {
      if (auto pid = parse_pid(std::string_view(text).substr(start, i - start))) pids.push_back(*pid);
    }
    i += space;
    start = i;
  }
  return pids;
}

std::vector<std::uint32_t> find_pids_on_port(std::uint16_t port) {
  platform::CommandSpec spec;
  spec.program = "fuser";
  spec.args = {fmt::format("{}/tcp", port)};
  auto output = platform::run_to_completion(spec);
  if (!output) return {};
  return parse_fuser_output(output->stdout_text, output->stderr_text);
}

VoidResult send_sigkill(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return Err(platform::os_error_text(EINVAL));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return Err(platform::os_error_text(errno));
  return {};
}

std::string to_string(const PortCleanupError& error) {
  if (const auto* none = std::get_if<NoListener>(&error))
    return fmt::format("port {} is occupied but no killable listener PID was found", none->port);
  const auto& still = std::get<StillOccupied>(error);
  std::vector<std::string> quoted;
  for (const auto& text : still.errors) quoted.push_back(platform::debug_quoted(text));
  return fmt::format("port {} is still occupied after cleanup; pids={}, killed={}, errors=[{}]", still.port,
                     still.pids, still.killed, fmt::join(quoted, ", "));
}

std::uint16_t error_port(const PortCleanupError& error) {
  return std::visit([](const auto& e) { return e.port; }, error);
}

tl::expected<PortCleanupResult, PortCleanupError> ensure_port_available(std::uint16_t port, const KillFn& kill) {
  if (!port_in_use(port)) return PortCleanupResult{};
  auto pids = find_pids_on_port(port);
  if (pids.empty()) {
    // A listener that was closing (a core ending on a stop's SIGTERM) may
    // have gone between the probe and fuser: then the port is free.
    if (!port_in_use(port)) return PortCleanupResult{};
    return tl::unexpected<PortCleanupError>(NoListener{port});
  }

  std::vector<std::uint32_t> killed;
  std::vector<std::string> errors;
  // A refused signal is recorded and the loop goes on, so one failing process does not spare the
  // others.
  for (const auto pid : pids) {
    if (auto sent = kill(pid)) {
      killed.push_back(pid);
    } else {
      errors.push_back(fmt::format("pid {}: {}", pid, sent.error()));
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + kPortReleaseDeadline;
  for (;;) {
    // Probing before looking at the clock guarantees at least one probe after the signals. A free
    // port is a success even if some kills failed; their error texts are then dropped.
    if (!port_in_use(port)) return PortCleanupResult{std::move(killed), true};
    if (std::chrono::steady_clock::now() >= deadline)
      return tl::unexpected<PortCleanupError>(StillOccupied{std::move(pids), std::move(killed), std::move(errors), port});
    std::this_thread::sleep_for(kPortReleasePollInterval);
  }
}

}  // namespace varnox::engine
