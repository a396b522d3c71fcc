#pragma once
// The helper's sub-commands. Each takes the arguments after its own name
// and returns the process exit status.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core_record.hpp"

namespace varnox::helper {

inline constexpr int kExitFailed = 1;   // the work could not be done
inline constexpr int kExitRefused = 2;  // bad or untrusted arguments

// "start-tun" core-path config-path [interface gateway server...]:
// runs the core installed beside the helper in the foreground, as the
// caller with the network capabilities alone; its exit status becomes ours.
// Records the core and the DNS servers it replaces.
int start_tun(const std::vector<std::string>& args);
// "stop-tun" [interface server...]: stops the recorded core and puts back
// the recorded servers; given servers must match the record.
int stop_tun(const std::vector<std::string>& args);
// "dns-restore" interface [server...]: puts back the recorded servers once
// their start-tun has ended; given ones must match the record.
int dns_restore(const std::vector<std::string>& args);
// "reload": SIGHUP to the recorded TUN core, or else to the caller's own
// child cores.
int reload(const std::vector<std::string>& args);

// One line on stderr, prefixed with the program name.
void say(std::string_view text);

// The user on whose behalf we run: PKEXEC_UID, else the real uid.
uid_t caller_uid();

// Stops the core named in the record (SIGTERM, then SIGKILL after 5 s) and
// waits for its "start-tun" process to finish. The record is read once, and
// the decision and the SIGTERM are made on that read under the lock: no
// start-tun can record another core in between. Only a process that is
// still the recorded one (pid and start time) and the core of the recorded
// user (or start-tun's child that is about to become it) is signalled.
enum class CoreStop { NoneRunning, Stopped, Refused, Failed };
// With `only_callers_own`, a live core of another user is refused (root may
// stop any).
CoreStop stop_recorded_core(const RuntimeDir& dir, bool only_callers_own);

// Checks the interface and servers of a command's tail; the error says
// which argument is wrong.
VoidResult check_dns_arguments(const std::string& iface, const std::vector<std::string>& servers);

}  // namespace varnox::helper
