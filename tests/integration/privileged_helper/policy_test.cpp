// The polkit policy: one action per sub-command, chosen by pkexec through
// the program path and the first argument; a password only to start TUN.
// Checked against polkit's DTD, and as polkitd itself reads it: a private
// system bus and polkitd run in a mount namespace where the policy is the
// only action file, and pkaction reports what they made of it.
#include <set>

#include "helper_fixture.hpp"

namespace {

using namespace helper_testing;

const std::string kPolicy = std::string(VARNOX_SOURCE_DIR) + "/helper/cloud.quorlet.varnox.tun-helper.policy";
const std::string kDtd = "/usr/share/polkit-1/policyconfig-1.dtd";
const std::string kPolkitd = "/usr/lib/polkit-1/polkitd";

struct Expected {
  std::string sub_command;
  std::string active;
};
const Expected kActions[] = {
    {"start-tun", "auth_admin_keep"}, {"stop-tun", "yes"}, {"reload", "yes"}, {"dns-restore", "yes"}};

TEST(HelperPolicy, IsValidAgainstPolkitsDtd) {
  if (!fs::exists("/usr/bin/xmllint") || !fs::exists(kDtd)) GTEST_SKIP() << "xmllint or polkit's DTD is missing";
  auto r = run({"/usr/bin/xmllint", "--noout", "--dtdvalid", kDtd, kPolicy}, {{}, std::nullopt, false});
  EXPECT_EQ(r.code, 0) << r.err;
}

const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// Runs inside `unshare --mount`: the policy becomes the only action file,
// then a bus, polkitd, and pkaction for every action.
const char* kScript = R"(set -e
dir=$1
mkdir "$dir/actions"
cp "$2" "$dir/actions/"
mount --bind "$dir/actions" /usr/share/polkit-1/actions
dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid > "$dir/bus.pid"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
"$3" --no-debug > "$dir/polkitd.log" 2>&1 &
polkitd=$!
trap 'kill $polkitd $(cat "$dir/bus.pid") 2>/dev/null' EXIT
i=0
until pkaction > /dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "polkitd did not come up" >&2; cat "$dir/polkitd.log" >&2; exit 3; }
  sleep 0.1
done
pkaction
echo ----
pkaction --verbose
)";

TEST(HelperPolicy, PolkitdReadsFourActionsWithTheirDefaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "polkitd runs as root";
  for (const auto& tool : {kPolkitd, std::string("/usr/bin/pkaction"), std::string("/usr/bin/dbus-daemon")})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  TempDir dir;
  std::string config = kBusConfig;
  config.replace(config.find("@DIR@"), 5, dir.path().string());
  write_file(dir / "bus.conf", config);
  auto r = run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", kScript, "sh",
                dir.path().string(), kPolicy, kPolkitd},
               {{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, std::nullopt, false, dir.path()}, 30000ms);
  ASSERT_EQ(r.code, 0) << r.err;

  // The list first: exactly the four actions.
  std::istringstream lines(r.out.substr(0, r.out.find("----\n")));
  std::set<std::string> listed, expected;
  const std::string prefix = "cloud.quorlet.varnox.tun-helper.";
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) listed.insert(line);
  for (const auto& a : kActions) expected.insert(prefix + a.sub_command);
  EXPECT_EQ(listed, expected) << r.out;

  for (const auto& a : kActions) {
    auto at = r.out.find(prefix + a.sub_command + ":\n");
    ASSERT_NE(at, std::string::npos) << a.sub_command << r.out;
    const std::string block = r.out.substr(at, r.out.find("\n\n", at) - at);
    for (const std::string line :
         {"implicit any:      auth_admin\n", "implicit inactive: auth_admin\n",
          "annotation:        org.freedesktop.policykit.exec.path -> /usr/lib/Varnox/varnox-tun-helper\n"})
      EXPECT_NE(block.find(line), std::string::npos) << a.sub_command << ": " << line << block;
    EXPECT_NE(block.find("implicit active:   " + a.active + "\n"), std::string::npos) << block;
    EXPECT_NE(block.find("annotation:        org.freedesktop.policykit.exec.argv1 -> " + a.sub_command),
              std::string::npos)
        << block;
  }
}

}  // namespace
