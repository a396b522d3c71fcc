#!/usr/bin/env bash
# TUN mode with the real core, as a user's installed system runs it: the real
# pkexec with the helper's real policy (a private system bus and polkitd),
# the app, the helper and the real core at the paths the package installs
# them (the helper runs only the core beside it, which is the app's), in a
# network and mount namespace of the test's own. The package's paths, the
# policy and the DNS tools the helper runs (resolvectl and nmcli, stubs that
# record their calls in /run/varnox-test-dns.log) are laid over the system's
# directories in overlays that only this namespace sees; /run likewise.
# A second namespace, "varnox-origin", joined by a veth pair, holds the
# origin (198.51.100.10) and the shadowsocks node server; the default route
# points there, so the core finds a default interface (veth-a).
#   tun_test.sh <journey.mjs> <helper> <policy file>
# Skipped (77) without root; ctest runs it through
# tests/realcore/lib/with_real_core.sh, which skips it without the real core
# (VARNOX_REAL_CORE) unless VARNOX_REQUIRE_REAL_CORE=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
journey=$1
helper=$2
policy=$3
: "${VARNOX_REAL_CORE:?the real core: set VARNOX_REAL_CORE=\$(scripts/realcore path), or run it through ctest}"
if [ "$(id -u)" -ne 0 ]; then echo "not root (namespaces, overlays and a tun device need it): skipped"; exit 77; fi
# What this machine cannot do: skipped with the reason, or failed where the
# real-core tests are required.
cannot() {
  if [ "${VARNOX_REQUIRE_REAL_CORE:-0}" = 1 ]; then echo "FAIL: $*"; exit 1; fi
  echo "$*: skipped"; exit 77
}
[ -c /dev/net/tun ] || cannot "/dev/net/tun is missing: TUN cannot run here"
if [ -z "${VARNOX_TUN_NAMESPACES:-}" ]; then
  exec env VARNOX_TUN_NAMESPACES=1 unshare --mount --propagation private --net "$0" "$@"
fi

work=$(mktemp -d)
polkitd_pid=
bus_pid=
cleanup() {
  if [ -n "$polkitd_pid" ]; then kill "$polkitd_pid" 2>/dev/null || true; wait "$polkitd_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  # Deleting a namespace ends nothing that runs in it: a server the journey
  # left there (it was killed, or failed before it could stop them) would
  # hold this test's output open, and ctest would wait for it to its timeout.
  for pid in $(ip netns pids varnox-origin 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del varnox-origin 2>/dev/null || true
  # The overlays and their layers end with the mount namespace.
  umount -l /usr/lib /usr/bin /run/dbus /run /usr/share/polkit-1/actions "$work/layers" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

layers=$work/layers
mkdir -p "$layers"
mount -t tmpfs -o mode=755 tmpfs "$layers"
overlay() {
  mkdir -p "$layers/$2/upper" "$layers/$2/work"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$layers/$2/upper,workdir=$layers/$2/work" "$1" ||
    cannot "no overlay over $1 (the package's paths would have to be written on the system)"
}
overlay /usr/lib lib
overlay /usr/bin bin
overlay /run run
overlay /usr/share/polkit-1/actions actions
mkdir -p /run/dbus
mount -t tmpfs -o mode=755 tmpfs /run/dbus

install -d -o root -g root -m 0755 /usr/lib/Varnox
install -o root -g root -m 0755 "$helper" /usr/lib/Varnox/varnox-tun-helper
install -o root -g root -m 0755 "$VARNOX_REAL_CORE" /usr/lib/Varnox/sing-box
install -o root -g root -m 0755 "$VARNOX_APP" /usr/lib/Varnox/varnox
install -o root -g root -m 0644 "$policy" /usr/share/polkit-1/actions/
for tool in resolvectl nmcli; do
  printf '#!/bin/sh\nprintf "%%s %%s\\n" "$(basename "$0")" "$*" >> /run/varnox-test-dns.log\n' >"/usr/bin/$tool"
  chmod 0755 "/usr/bin/$tool"
done
: >/run/varnox-test-dns.log

ip link set lo up
mkdir -p /run/netns
ip netns add varnox-origin
ip link add veth-a type veth peer name veth-b netns varnox-origin
ip addr add 198.51.100.1/24 dev veth-a
ip link set veth-a up
ip -n varnox-origin link set lo up
ip -n varnox-origin addr add 198.51.100.10/24 dev veth-b
ip -n varnox-origin link set veth-b up
ip route add default via 198.51.100.10 dev veth-a

. "$repo/packaging/tests/private_polkit.sh"
start_private_polkit /run/dbus/system_bus_socket
for _ in $(seq 1 100); do pkaction --action-id cloud.quorlet.varnox.tun-helper.start-tun >/dev/null 2>&1 && break; sleep 0.1; done
pkaction --action-id cloud.quorlet.varnox.tun-helper.start-tun >/dev/null || { cat "$work/polkitd.log"; fail "polkitd does not know the helper's policy"; }

VARNOX_APP=/usr/lib/Varnox/varnox VARNOX_TUN_ORIGIN_NS=varnox-origin node "$repo/tests/e2e/lib/run_journey.mjs" "$journey"
