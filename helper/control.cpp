// stop-tun, dns-restore, reload and the pieces they share with start-tun.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "checks.hpp"
#include "commands.hpp"
#include "dns.hpp"

namespace varnox::helper {

using namespace std::chrono_literals;

void say(std::string_view text) {
  std::string line = "varnox-tun-helper: ";
  line += text;
  line += '\n';
  [[maybe_unused]] auto ignored = ::write(2, line.data(), line.size());
}

uid_t caller_uid() {
  if (const char* text = std::getenv("PKEXEC_UID"))
    if (auto uid = parse_uid(text)) return *uid;
  return ::getuid();
}

VoidResult check_dns_arguments(const std::string& iface, const std::vector<std::string>& servers) {
  if (!valid_iface_name(iface)) return Errf("invalid interface name: {:?}", iface);
  for (const auto& s : servers)
    if (!valid_ip_address(s)) return Errf("invalid DNS server address: {:?}", s);
  return {};
}

namespace {

bool wait_gone(pid_t pid, std::uint64_t start, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (same_process_alive(pid, start)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

bool stop_recorded_core(const RuntimeDir& dir) {
  std::optional<CoreRecord> record;
  {
    auto lock = dir.lock();
    if (!lock) {
      say(lock.error());
      return false;
    }
    record = dir.read();
  }
  if (!record) return false;
  bool was_running = same_process_alive(record->core_pid, record->core_start);
  if (was_running) {
    say("stopping core pid " + std::to_string(record->core_pid));
    ::kill(record->core_pid, SIGTERM);
    if (!wait_gone(record->core_pid, record->core_start, 5000ms)) {
      say("core pid " + std::to_string(record->core_pid) + " ignored SIGTERM; killing it");
      ::kill(record->core_pid, SIGKILL);
      wait_gone(record->core_pid, record->core_start, 2000ms);
    }
  }
  // Its start-tun process puts DNS back and clears the record on its way
  // out; wait so that nothing it does lands after our own changes.
  if (!wait_gone(record->helper_pid, record->helper_start, 20000ms))
    say("start-tun process " + std::to_string(record->helper_pid) + " is still running");
  auto lock = dir.lock();
  if (lock) {
    auto now = dir.read();
    if (now && now->core_pid == record->core_pid && now->core_start == record->core_start) dir.remove();
  }
  return was_running;
}

int stop_tun(const std::vector<std::string>& args) {
  std::string iface;
  std::vector<std::string> servers;
  if (!args.empty()) {
    iface = args[0];
    servers.assign(args.begin() + 1, args.end());
    if (auto ok = check_dns_arguments(iface, servers); !ok) {
      say("stop-tun: " + ok.error());
      return kExitRefused;
    }
  }
  auto dir = RuntimeDir::open();
  if (!dir) {
    say("stop-tun: " + dir.error());
    return kExitFailed;
  }
  if (!stop_recorded_core(*dir)) say("stop-tun: no TUN core was running");
  if (iface.empty()) return 0;
  if (auto ok = restore_interface_dns(iface, servers); !ok) {
    say("stop-tun: " + ok.error());
    return kExitFailed;
  }
  if (auto flushed = flush_resolver_caches(); !flushed) say("warning: " + flushed.error());
  return 0;
}

int dns_restore(const std::vector<std::string>& args) {
  if (args.empty()) {
    say("usage: varnox-tun-helper dns-restore <interface> [server...]");
    return kExitRefused;
  }
  std::vector<std::string> servers(args.begin() + 1, args.end());
  if (auto ok = check_dns_arguments(args[0], servers); !ok) {
    say("dns-restore: " + ok.error());
    return kExitRefused;
  }
  if (auto ok = restore_interface_dns(args[0], servers); !ok) {
    say("dns-restore: " + ok.error());
    return kExitFailed;
  }
  if (auto flushed = flush_resolver_caches(); !flushed) say("warning: " + flushed.error());
  return 0;
}

int reload(const std::vector<std::string>& args) {
  if (!args.empty()) {
    say("usage: varnox-tun-helper reload");
    return kExitRefused;
  }
  auto dir = RuntimeDir::open();
  if (!dir) {
    say("reload: " + dir.error());
    return kExitFailed;
  }
  std::vector<pid_t> targets;
  {
    auto lock = dir->lock();
    if (!lock) {
      say("reload: " + lock.error());
      return kExitFailed;
    }
    if (auto record = dir->read(); record && same_process_alive(record->core_pid, record->core_start))
      targets.push_back(record->core_pid);
  }
  // Outside TUN mode the core runs as the user; only that user's own
  // cores are ever signalled.
  if (targets.empty()) targets = find_user_cores(caller_uid());
  if (targets.empty()) {
    say("reload: no running sing-box core found");
    return kExitFailed;
  }
  for (pid_t pid : targets) {
    if (::kill(pid, SIGHUP) != 0) {
      say("reload: cannot signal core pid " + std::to_string(pid));
      return kExitFailed;
    }
  }
  if (auto flushed = flush_resolver_caches(); !flushed) say("warning: " + flushed.error());
  return 0;
}

}  // namespace varnox::helper
