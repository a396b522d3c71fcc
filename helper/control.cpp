// stop-tun, dns-restore, reload and the pieces they share with start-tun.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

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

// A process that may already be gone: wait for it only while it is the one
// that was recorded.
bool wait_recorded_gone(pid_t pid, std::uint64_t start, std::chrono::milliseconds limit) {
  auto handle = ProcessHandle::open(pid, start);
  return !handle || handle->wait_gone(limit);
}

// A caller acts on another user's TUN session only as root.
bool may_act_on(uid_t recorded_caller) {
  uid_t caller = caller_uid();
  return caller == 0 || caller == recorded_caller;
}

std::string joined(const std::vector<std::string>& servers) {
  std::string text;
  for (const auto& s : servers) text += (text.empty() ? "" : " ") + s;
  return text.empty() ? "(its own configuration)" : text;
}

// Puts back what start-tun replaced, if a record of it is left. The caller's
// interface and servers, when given, must be what was recorded: nobody can
// point an interface at servers of their choosing through this.
struct DnsOutcome {
  int code = 0;
  bool restored = false;
};
DnsOutcome restore_recorded_dns(const RuntimeDir& dir, const char* command, const std::optional<std::string>& iface,
                                const std::vector<std::string>& servers, bool missing_is_error) {
  auto lock = dir.lock();
  if (!lock) {
    say(std::string(command) + ": " + lock.error());
    return {kExitFailed, false};
  }
  auto record = dir.read_dns();
  if (!record) {
    if (missing_is_error || iface)
      say(std::string(command) + ": no DNS change is recorded" + (iface ? " for " + *iface : "") +
          "; nothing to restore");
    return {missing_is_error ? kExitFailed : 0, false};
  }
  if (same_process_alive(record->helper_pid, record->helper_start)) {
    say(std::string(command) + ": the TUN core that changed the DNS of " + record->iface +
        " is still running; stop-tun restores it");
    return {kExitFailed, false};
  }
  if (!may_act_on(record->caller)) {
    say(std::string(command) + ": refusing: the DNS change was recorded for another user");
    return {kExitRefused, false};
  }
  if (iface && (*iface != record->iface || servers != record->servers)) {
    say(std::string(command) + ": refusing to set " + *iface + " to " + joined(servers) + ": start-tun recorded " +
        record->iface + " with " + joined(record->servers));
    return {kExitRefused, false};
  }
  if (auto ok = restore_interface_dns(record->iface, record->servers); !ok) {
    say(std::string(command) + ": " + ok.error());
    return {kExitFailed, false};
  }
  dir.remove_dns();
  say("dns: restored " + record->iface);
  return {0, true};
}

}  // namespace

namespace {

// The recorded core, held, if the process with the recorded pid and start
// time still is that core: the recorded user's "sing-box run", or the child
// start-tun forked for it that has not yet executed it (the helper itself,
// as root or already as that user).
std::optional<ProcessHandle> open_recorded_core(const CoreRecord& record) {
  static const std::string own_exe = [] {
    auto self = read_process(::getpid());
    return self ? self->exe_name : std::string();
  }();
  return ProcessHandle::open_checked(record.core_pid, [&](const ProcessFacts& facts) {
    if (facts.start != record.core_start) return false;
    if (is_core_of(facts, record.caller)) return true;
    const bool as_recorded_user = facts.real_uid == facts.effective_uid &&
                                  (facts.real_uid == 0 || facts.real_uid == record.caller);
    return as_recorded_user && !own_exe.empty() && facts.exe_name == own_exe && facts.argv.size() >= 2 &&
           facts.argv[1] == "start-tun";
  });
}

}  // namespace

CoreStop stop_recorded_core(const RuntimeDir& dir, bool only_callers_own) {
  std::optional<CoreRecord> record;
  std::optional<ProcessHandle> core;
  {
    auto lock = dir.lock();
    if (!lock) {
      say(lock.error());
      return CoreStop::Failed;
    }
    record = dir.read();
    if (!record) return CoreStop::NoneRunning;
    core = open_recorded_core(*record);
    if (core && only_callers_own && !may_act_on(record->caller)) return CoreStop::Refused;
    if (core) {
      say("stopping core pid " + std::to_string(record->core_pid));
      core->signal(SIGTERM);
    }
  }
  // The handle stays bound to the process that was checked, so the SIGKILL
  // below can reach no other one, whatever is recorded by then.
  if (core && !core->wait_gone(5000ms)) {
    say("core pid " + std::to_string(record->core_pid) + " ignored SIGTERM; killing it");
    core->signal(SIGKILL);
    core->wait_gone(2000ms);
  }
  // Its start-tun process puts DNS back and clears the record on its way
  // out; wait so that nothing it does lands after our own changes.
  if (!wait_recorded_gone(record->helper_pid, record->helper_start, 20000ms))
    say("start-tun process " + std::to_string(record->helper_pid) + " is still running");
  auto lock = dir.lock();
  if (lock) {
    auto now = dir.read();
    if (now && now->core_pid == record->core_pid && now->core_start == record->core_start) dir.remove();
  }
  return core ? CoreStop::Stopped : CoreStop::NoneRunning;
}

int stop_tun(const std::vector<std::string>& args) {
  std::optional<std::string> iface;
  std::vector<std::string> servers;
  if (!args.empty()) {
    iface = args[0];
    servers.assign(args.begin() + 1, args.end());
    if (auto ok = check_dns_arguments(*iface, servers); !ok) {
      say("stop-tun: " + ok.error());
      return kExitRefused;
    }
  }
  auto dir = RuntimeDir::open();
  if (!dir) {
    say("stop-tun: " + dir.error());
    return kExitFailed;
  }
  const CoreStop stop = stop_recorded_core(*dir, /*only_callers_own=*/true);
  if (stop == CoreStop::Refused) {
    say("stop-tun: refusing: the TUN core was started by another user");
    return kExitRefused;
  }
  if (stop == CoreStop::Failed) return kExitFailed;
  const bool stopped = stop == CoreStop::Stopped;
  if (!stopped) say("stop-tun: no TUN core was running");
  // Normally the start-tun process has put the servers back by now; a
  // record is left only when it could not.
  auto dns = restore_recorded_dns(*dir, "stop-tun", iface, servers, /*missing_is_error=*/false);
  if ((stopped || dns.restored) && iface)
    if (auto flushed = flush_resolver_caches(); !flushed) say("warning: " + flushed.error());
  return dns.code;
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
  auto dir = RuntimeDir::open();
  if (!dir) {
    say("dns-restore: " + dir.error());
    return kExitFailed;
  }
  auto dns = restore_recorded_dns(*dir, "dns-restore", args[0], servers, /*missing_is_error=*/true);
  if (dns.restored)
    if (auto flushed = flush_resolver_caches(); !flushed) say("warning: " + flushed.error());
  return dns.code;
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
  const uid_t caller = caller_uid();
  std::vector<ProcessHandle> targets;
  {
    auto lock = dir->lock();
    if (!lock) {
      say("reload: " + lock.error());
      return kExitFailed;
    }
    if (auto record = dir->read(); record && record->caller == caller)
      if (auto core = ProcessHandle::open(record->core_pid, record->core_start)) targets.push_back(std::move(*core));
  }
  // Outside TUN mode the caller runs its core itself. pkexec runs us in
  // the caller's place, so the caller is our parent; only its own children
  // of the caller's uid qualify.
  if (targets.empty()) targets = find_child_cores(::getppid(), caller);
  if (targets.empty()) {
    say("reload: no running sing-box core found");
    return kExitFailed;
  }
  for (const auto& core : targets) {
    if (!core.signal(SIGHUP)) {
      say("reload: cannot signal core pid " + std::to_string(core.pid()));
      return kExitFailed;
    }
  }
  if (auto flushed = flush_resolver_caches(); !flushed) say("warning: " + flushed.error());
  return 0;
}

}  // namespace varnox::helper
