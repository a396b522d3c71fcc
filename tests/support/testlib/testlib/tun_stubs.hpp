#pragma once
// The desktop tools of the TUN path as stubs, for tests that run the real
// privileged helper as root under a stand-in pkexec.
#include <filesystem>
#include <string>
#include <vector>

namespace varnox::testlib {

// Writes below `dir`:
// - bin/pkexec, as pkexec behaves for an authorised caller: appends its
//   arguments to $VARNOX_TEST_DIR/pkexec.log, runs $VARNOX_TEST_HELPER (the
//   helper built with the tests) in place of the installed helper path with
//   PKEXEC_UID set to the caller, and refuses any other program with 127;
// - bin/ip and bin/nmcli: a machine whose active interface is eth0, with
//   `dns_servers` as its DNS servers;
// - tools/resolvectl and tools/nmcli, the helper's DNS tools: they only
//   record their calls in tools/calls.log.
// The files and both folders are 0755: the helper, as root, checks them.
void write_tun_stubs(const std::filesystem::path& dir, const std::vector<std::string>& dns_servers);

}  // namespace varnox::testlib
