#!/usr/bin/env bash
# The installed journey: builds the .deb, installs it with dpkg, puts the
# stand-in core where the package expects the core, starts a private system
# bus with polkitd (root, so pkexec asks no one), drives /usr/bin/varnox
# through the WebDriver harness (installed_journey.mjs), then removes the
# package and checks that nothing of it is left running or installed.
# Needs root (exit 77: skipped otherwise).
#   installed_journey_test.sh <build dir> <stand-in core>
set -euo pipefail
build_dir=$1
fake_core=$2
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "not root: skipped"; exit 77; fi
if dpkg-query -W -f='${Status}' varnox 2>/dev/null | grep -q "install ok installed"; then
  echo "a varnox package is already installed: skipped"; exit 77
fi
if [ -e /usr/lib/Varnox/sing-box ]; then echo "a core is already installed at /usr/lib/Varnox/sing-box: skipped"; exit 77; fi
# pkexec clears its environment and always dials the system bus at its
# standard place: in a mount namespace of our own, that place gets a private
# bus (a host's own bus, if any, stays untouched outside it).
if [ -z "${VARNOX_PRIVATE_MOUNTS:-}" ]; then
  exec env VARNOX_PRIVATE_MOUNTS=1 unshare --mount --propagation private "$0" "$@"
fi
mkdir -p /run/dbus
mount -t tmpfs -o mode=755 tmpfs /run/dbus

work=$(mktemp -d)
installed=0
polkitd_pid=
bus_pid=
cleanup() {
  if [ -n "$polkitd_pid" ]; then kill "$polkitd_pid" 2>/dev/null || true; wait "$polkitd_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -f /usr/lib/Varnox/sing-box
  if [ "$installed" = 1 ]; then dpkg -r varnox >/dev/null 2>&1 || true; fi
  rmdir /usr/lib/Varnox 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/private_polkit.sh"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
dpkg -i "$work"/out/varnox_*_amd64.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
installed=1
install -o root -g root -m 0755 "$fake_core" /usr/lib/Varnox/sing-box

start_private_polkit "/run/dbus/system_bus_socket"
for _ in $(seq 1 100); do pkaction --action-id cloud.quorlet.varnox.tun-helper.start-tun >/dev/null 2>&1 && break; sleep 0.1; done
pkaction --action-id cloud.quorlet.varnox.tun-helper.start-tun >/dev/null || { cat "$work/polkitd.log"; fail "polkitd does not know the installed policy"; }

VARNOX_APP=/usr/bin/varnox node "$repo/tests/e2e/lib/run_journey.mjs" "$here/installed_journey.mjs" || fail "the installed journey"

# Removal: the package's files go, and no process of it is left.
dpkg -r varnox >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
installed=0
rm -f /usr/lib/Varnox/sing-box
rmdir /usr/lib/Varnox 2>/dev/null || true
left=$(for exe in /proc/[0-9]*/exe; do t=$(readlink "$exe" 2>/dev/null || true); case "$t" in /usr/lib/Varnox/*) echo "$exe -> $t";; esac; done)
[ -z "$left" ] || fail "left running after removal: $left"
for path in /usr/bin/varnox /usr/lib/Varnox /usr/share/applications/cloud.quorlet.varnox.desktop \
            /usr/share/polkit-1/actions/cloud.quorlet.varnox.tun-helper.policy; do
  [ ! -e "$path" ] || fail "$path is left after removal"
done
echo "installed journey: installed, driven, removed; nothing left running"
