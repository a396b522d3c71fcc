#include "core.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "serve.hpp"

namespace fake_core {

using asio::ip::tcp;

namespace {

// The capability sets of this process as /proc shows them (hex masks), so
// that a test can see exactly what the core was started with.
nlohmann::json capabilities() {
  nlohmann::json sets = nlohmann::json::object();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* name : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      const std::string label = std::string(name) + ":";
      // The value starts after the tab behind the label, so "CapEff:\t3000" is stored as the text
      // "3000".
      if (line.rfind(label, 0) == 0) sets[name] = line.substr(line.find_first_not_of(" \t", label.size()));
    }
  }
  return sets;
}

}  // namespace

std::string core_version() {
  const char* v = std::getenv("FAKE_SING_BOX_VERSION");
  return v && *v ? v : "1.14.1";
}

// Constructing signals_ already replaces the default effect of the three signals; they are acted
// on once start() has called watch_signals() and the loop runs. `io` is held by reference and must
// outlive this object.
Core::Core(asio::io_context& io, std::string config_path, std::vector<std::string> argv, bool color)
    : io_(io),
      config_path_(std::move(config_path)),
      argv_(std::move(argv)),
      signals_(io, SIGTERM, SIGINT, SIGHUP),
      crash_timer_(io),
      bind_timer_(io) {
  log_.set_color(color);
}

bool Core::start() {
  std::string error;
  // The only path that returns false. Nothing is armed yet, so the caller can leave with
  // exit_code() without running the loop.
  if (!load_config(config_path_, config_, error)) {
    log_.log(Level::Fatal, error);
    exit_code_ = 1;
    return false;
  }
  log_.set_disabled(config_.log_disabled);
  proxies_.load(config_.outbounds, config_.final_outbound);
  // As the real core: the cache file is opened (made) first, and every
  // latency group measures its members as the core starts, each of which
  // answers here.
  if (config_.cache_file) std::ofstream(*config_.cache_file, std::ios::app);
  for (const auto& group : config_.outbounds) {
    if (group.type != "urltest") continue;
    // Delays are made up by counting members from 1 in each group: two members report 1ms and 2ms.
    int delay = 0;
    for (const auto& member : group.members)
      log_.log(Level::Debug, "outbound/urltest[" + group.tag + "]: outbound " + member + " available: " +
                                 std::to_string(++delay) + "ms");
  }
  watch_signals();
  for (const auto& line : config_.test.stdout_lines) log_.out(line);
  // Bypasses the logger, so these lines appear even when logging is disabled and do not reach the
  // /logs sinks.
  for (const auto& line : config_.test.stderr_lines) write_fd(2, line + "\n");
  start_flood();
  if (config_.tun_tag) log_.info("inbound/tun[" + *config_.tun_tag + "]: started at tun0");
  if (config_.test.crash_after_ms) {
    crash_timer_.expires_after(std::chrono::milliseconds(*config_.test.crash_after_ms));
    // A reload leaves this timer running, and the handler reads config_ as it fires, so the last
    // words, signal and exit code come from the configuration loaded by then.
    crash_timer_.async_wait([this](asio::error_code ec) {
      if (ec) return;
      log_.log(Level::Fatal, "crash requested by test configuration");
      for (const auto& line : config_.test.last_words) write_fd(2, line + "\n");
      if (config_.test.crash_signal) {
        // The signal set may have a handler installed, for SIGTERM say, that would catch the
        // raise. If the signal does not end the process, finish() does.
        std::signal(*config_.test.crash_signal, SIG_DFL);
        std::raise(*config_.test.crash_signal);
      }
      finish(config_.test.exit_code);
    });
  }
  if (config_.test.never_bind) {
    log_.warn("test configuration: listeners will never be bound");
    write_state();
    return true;
  }
  if (config_.test.bind_delay_ms > 0)
    log_.warn("test configuration: binding in " + std::to_string(config_.test.bind_delay_ms) + " ms");
  schedule_bind(config_.test.bind_delay_ms, true);
  return true;
}

// Without a delay the bind happens inside this call, at start-up even before the loop runs.
// Cancelling the timer hands its handler an error, which skips both the bind and the state file.
void Core::schedule_bind(int delay_ms, bool initial) {
  if (delay_ms <= 0) {
    if (bind_listeners(initial)) write_state();
    return;
  }
  bind_timer_.expires_after(std::chrono::milliseconds(delay_ms));
  bind_timer_.async_wait([this, initial](asio::error_code ec) {
    if (!ec && bind_listeners(initial)) write_state();
  });
}

bool Core::bind_listeners(bool initial) {
  if (config_.mixed && !bind_one(Kind::Mixed, *config_.mixed, initial)) return false;
  if (!bind_one(Kind::Api, config_.controller, initial)) return false;
  log_.info("sing-box started (0.00s)");
  return true;
}

// Opens one listener and starts its accept loop. At start-up a failure ends the process, as
// finish() does not return; on a reload it is logged and the process lives on.
bool Core::bind_one(Kind kind, const Endpoint& at, bool initial) {
  const std::string where = at.host + ":" + std::to_string(at.port);
  const std::string what = kind == Kind::Mixed ? "start inbound/mixed[" + config_.mixed_tag + "]"
                                               : "finish-start clash server: external controller listen error";
  auto acceptor = std::make_shared<tcp::acceptor>(io_);
  asio::error_code ec;
  auto addr = asio::ip::make_address(at.host == "localhost" ? "127.0.0.1" : at.host, ec);
  if (!ec) {
    tcp::endpoint endpoint(addr, at.port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    std::string reason = ec.message();
    for (auto& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string line = what + ": listen tcp " + where + ": bind: " + reason;
    if (initial) {
      log_.log(Level::Fatal, "start service: " + line);
      finish(1);
    }
    log_.error("reload service: " + line);
    return false;
  }
  // Read back from the socket because a configured port 0 makes the system choose one, and the log
  // and state file must show the real number.
  std::uint16_t port = acceptor->local_endpoint().port();
  (kind == Kind::Mixed ? mixed_port_ : api_port_) = port;
  acceptors_.push_back(acceptor);
  if (kind == Kind::Mixed)
    log_.info("inbound/mixed[" + config_.mixed_tag + "]: tcp server started at " + at.host + ":" + std::to_string(port));
  else
    log_.info("clash-api: restful api listening at " + at.host + ":" + std::to_string(port));
  asio::co_spawn(
      io_,
      [this, acceptor, kind]() -> asio::awaitable<void> {
        for (;;) {
          asio::error_code aec;
          tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, aec));
          // close_listeners() ends the loop here; the lambda's own pointer keeps the acceptor
          // alive until then. Other accept errors are skipped.
          if (aec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
          if (aec) continue;
          if (kind == Kind::Mixed)
            asio::co_spawn(io_, serve_mixed(*this, std::move(socket)), asio::detached);
          else
            asio::co_spawn(io_, serve_api(*this, std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  return true;
}

void Core::close_listeners() {
  for (auto& a : acceptors_) {
    asio::error_code ignored;
    a->close(ignored);
  }
  acceptors_.clear();
}

// One wait delivers one signal, so the handler arms the next. The ignore flag covers SIGINT as
// well as SIGTERM and is read per signal, so a reload can change it.
void Core::watch_signals() {
  signals_.async_wait([this](asio::error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      reload();
    } else if (config_.test.ignore_sigterm) {
      log_.warn("test configuration: ignoring signal " + std::to_string(signal));
    } else {
      finish(0);
    }
    watch_signals();
  });
}

void Core::reload() {
  log_.info("received SIGHUP, reloading configuration");
  // Loaded into a separate object so that a broken file leaves the running configuration and
  // listeners as they were.
  Config next;
  std::string error;
  if (!load_config(config_path_, next, error)) {
    log_.error("reload service: " + error);
    return;
  }
  // Start-up-only knobs keep their first values; the rest follow the file.
  next.test.crash_after_ms = config_.test.crash_after_ms;
  config_ = std::move(next);
  log_.set_disabled(config_.log_disabled);
  proxies_.load(config_.outbounds, config_.final_outbound);
  ++reloads_;
  // Drops a bind still waiting on the timer, since the new configuration schedules its own. The
  // old listeners must close first because the rebind may want the same ports.
  bind_timer_.cancel();
  close_listeners();
  if (config_.test.never_bind) {
    write_state();
    return;
  }
  schedule_bind(config_.test.rebind_delay_ms, false);
  log_.info("reload completed");
}

// _exit() skips destructors and exit handlers, so pending coroutines and the detached flood thread
// need no shutdown, but stdio buffers must be flushed by hand.
void Core::finish(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

void Core::write_state() {
  if (config_.test.state_file.empty()) return;
  nlohmann::json state = {{"pid", ::getpid()},       {"uid", ::getuid()},          {"euid", ::geteuid()},
                          {"argv", argv_},           {"config", config_path_},     {"reloads", reloads_},
                          {"mixed_port", mixed_port_}, {"api_port", api_port_},    {"bound", !acceptors_.empty()},
                          {"capabilities", capabilities()}};
  // Written beside the target and renamed over it once closed, so a polling test finds the old
  // state or the new one, not half a file.
  std::string tmp = config_.test.state_file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump() << "\n";
    if (!out) return;
  }
  std::rename(tmp.c_str(), config_.test.state_file.c_str());
}

void Core::start_flood() {
  // Copied to a local so that the thread does not touch config_, which a reload replaces.
  std::uint64_t total = config_.test.flood_bytes;
  if (total == 0) return;
  // A thread of its own: a reader that drains slowly stalls only the flood.
  // Lines go out in blocks of about 64 KiB, as a real logger's buffered
  // output does, and are formatted in place (no allocation per line), so a
  // benchmark measures the reader rather than this writer.
  std::thread([total] {
    constexpr std::string_view kPrefix = "INFO[0000] flood line ";
    constexpr std::size_t kLine = 100;  // 99 bytes and "\n"
    constexpr std::size_t kBlock = 65536;
    // The spare line takes the overrun: a block is flushed after 656 full lines, at 65600 bytes,
    // the first count to reach 65536.
    std::string block(kBlock + kLine, 'x');
    for (int fd : {1, 2}) {
      std::uint64_t written = 0;
      std::size_t used = 0;
      for (std::uint64_t n = 0; written < total; ++n) {
        char* line = block.data() + used;
        std::size_t size = kLine;
        // A total of 250 gives lines of 100, 100 and 50 bytes, on stdout first and then again on
        // stderr.
        if (written + kLine > total) {
          // The last line fills the flood up to its exact size.
          size = static_cast<std::size_t>(total - written);
          std::fill_n(line, size - 1, 'x');
        } else {
          std::memcpy(line, kPrefix.data(), kPrefix.size());
          char* end = std::to_chars(line + kPrefix.size(), line + kLine - 2, n).ptr;
          *end++ = ' ';
          std::fill(end, line + kLine - 1, 'x');
        }
        line[size - 1] = '\n';
        used += size;
        written += size;
        if (used >= kBlock) {
          write_fd(fd, std::string_view(block.data(), used));
          used = 0;
        }
      }
      if (used > 0) write_fd(fd, std::string_view(block.data(), used));
    }
  }).detach();
}

}  // namespace fake_core
