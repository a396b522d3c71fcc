#pragma once
// Runs the real varnox executable for display tests: a private session bus,
// a temporary home, loopback-only endpoint overrides and the test control
// socket through which a test runs script in a window's page.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnox::testing {

// A private D-Bus session bus for one test (and the instances it starts).
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  const std::string& address() const noexcept { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

struct AppOptions {
  std::filesystem::path home;  // empty: a fresh temporary directory
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to, or replacing, the defaults
  bool wait_for_control = true;
  // The application leads a process group of its own, as a shell's job does:
  // kill(-pid, SIGINT) then reaches it and every child it started, as Ctrl+C
  // in its terminal would.
  bool own_process_group = false;
};

class AppProcess {
 public:
  AppProcess(const SessionBus& bus, AppOptions options = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Runs `body` as an async function in the window's page; its return value
  // comes back as JSON. Throws std::runtime_error on failure or time-out.
  nlohmann::json script(const std::string& body, const std::string& window = "main",
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until `condition` (a script expression) is truthy.
  nlohmann::json wait_for(const std::string& expression, const std::string& window = "main",
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A control operation ("windows", "menu", "close", "visible", "create", ...).
  nlohmann::json op(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Calls a command through the page bridge: {"ok": v} or {"err": text}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                        const std::string& window = "main");

  const std::filesystem::path& home() const noexcept { return home_; }
  pid_t pid() const noexcept { return pid_; }
  std::string output() const;  // stdout+stderr so far
  // Waits for the process to end; nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void terminate();

  static std::filesystem::path executable();

 private:
  void connect_control(std::chrono::milliseconds timeout);

  std::filesystem::path home_;
  bool own_home_ = false;
  std::filesystem::path control_;
  std::filesystem::path output_file_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::string pending_;
  int next_id_ = 1;
  std::optional<int> exit_status_;
};

// Runs the executable to completion (a second instance); returns its status.
int run_instance(const SessionBus& bus, const std::filesystem::path& home, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace varnox::testing
