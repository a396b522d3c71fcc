#pragma once
// One running stand-in core: its configuration, listeners, signals and the
// test knobs. Everything runs on one io_context thread.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "log.hpp"
#include "net.hpp"
#include "proxies.hpp"

namespace fake_core {

std::string core_version();  // FAKE_SING_BOX_VERSION or the built-in one

class Core {
 public:
  Core(asio::io_context& io, std::string config_path, std::vector<std::string> argv, bool color);

  // Loads the configuration and sets everything going. False when the
  // process must end at once with exit_code().
  bool start();
  int exit_code() const { return exit_code_; }

  Logger& logger() { return log_; }
  Traffic& traffic() { return traffic_; }
  Proxies& proxies() { return proxies_; }
  const Config& config() const { return config_; }

 private:
  enum class Kind { Mixed, Api };
  void schedule_bind(int delay_ms, bool initial);
  bool bind_listeners(bool initial);
  bool bind_one(Kind kind, const Endpoint& at, bool initial);
  void close_listeners();
  void watch_signals();
  void reload();
  [[noreturn]] void finish(int code);
  void write_state();
  void start_flood();

  asio::io_context& io_;
  std::string config_path_;
  std::vector<std::string> argv_;
  Logger log_;
  Config config_;
  Proxies proxies_;
  Traffic traffic_;
  asio::signal_set signals_;
  asio::steady_timer crash_timer_;
  asio::steady_timer bind_timer_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::uint16_t mixed_port_ = 0;
  std::uint16_t api_port_ = 0;
  int reloads_ = 0;
  int exit_code_ = 0;
};

}  // namespace fake_core
