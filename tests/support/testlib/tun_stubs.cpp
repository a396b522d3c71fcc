/*
 * Writes small shell scripts that take the place of system tools, so tests control what those
 * answer and can read which calls were made. Most scripts are fixed texts; the bin/nmcli one is
 * put together from the caller's DNS servers.
 */
#include "testlib/tun_stubs.hpp"

#include <fstream>

namespace varnox::testlib {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPkexec = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$VARNOX_TEST_DIR/pkexec.log"
[ "$1" = /usr/lib/Varnox/varnox-tun-helper ] || exit 127
shift
PKEXEC_UID=$(id -u)
export PKEXEC_UID
exec "$VARNOX_TEST_HELPER" "$@"
)SH";

constexpr const char* kIp = R"SH(#!/bin/sh
echo "1.1.1.1 via 10.0.0.1 dev eth0 src 10.0.0.2 uid 0"
)SH";

// One text serves both tools: $0 gives the name to log and the folder of the shared log.
constexpr const char* kHelperTool = R"SH(#!/bin/sh
printf '%s %s\n' "$(basename "$0")" "$*" >> "$(dirname "$0")/calls.log"
)SH";

constexpr auto kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                       fs::perms::others_exec;

void write_script(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
  // The temporary stream is closed by now, and the mode replaces whatever the umask left.
  fs::permissions(file, kOpen);
}

}  // namespace

void write_tun_stubs(const fs::path& dir, const std::vector<std::string>& dns_servers) {
  std::string nmcli = "#!/bin/sh\nprintf '";
  // Entries count from 1, and the escaped \n is left for the script's printf to expand.
  for (std::size_t i = 0; i < dns_servers.size(); ++i)
    nmcli += "IP4.DNS[" + std::to_string(i + 1) + "]:" + dns_servers[i] + "\\n";
  nmcli += "'\n";
  write_script(dir / "bin" / "pkexec", kPkexec);
  write_script(dir / "bin" / "ip", kIp);
  write_script(dir / "bin" / "nmcli", nmcli);
  write_script(dir / "tools" / "resolvectl", kHelperTool);
  write_script(dir / "tools" / "nmcli", kHelperTool);
  fs::permissions(dir / "bin", kOpen);
  fs::permissions(dir / "tools", kOpen);
}

}  // namespace varnox::testlib
