#!/usr/bin/env bash
# Builds the .deb from the build tree, checks its contents and control data,
# runs the distribution's own checks on it (lintian; desktop-file-validate,
# appstreamcli and polkitd with pkaction on what it installs), installs it
# with dpkg, starts the installed program on the current display and removes
# the package again. Needs root (exit 77: skipped otherwise).
set -euo pipefail
build_dir=$1
if [ "$(id -u)" -ne 0 ]; then echo "not root: skipped"; exit 77; fi
if dpkg-query -W -f='${Status}' varnox 2>/dev/null | grep -q "install ok installed"; then
  echo "a varnox package is already installed: skipped"; exit 77
fi

work=$(mktemp -d)
installed=0
app_pid=
polkitd_pid=
bus_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill -- -"$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  if [ -n "$polkitd_pid" ]; then kill "$polkitd_pid" 2>/dev/null || true; wait "$polkitd_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then dpkg -r varnox >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/private_polkit.sh"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/varnox_*_amd64.deb)

dpkg-deb -c "$deb" >"$work/contents"
icon_sizes="16 24 32 48 64 128 256"
expected=(./usr/lib/Varnox/varnox ./usr/lib/Varnox/varnox-tun-helper
          ./usr/share/polkit-1/actions/cloud.quorlet.varnox.tun-helper.policy
          ./usr/share/applications/cloud.quorlet.varnox.desktop
          ./usr/share/metainfo/cloud.quorlet.varnox.metainfo.xml
          ./usr/share/icons/hicolor/scalable/apps/varnox.svg
          ./usr/share/doc/varnox/copyright ./usr/share/doc/varnox/changelog.gz
          ./usr/share/man/man1/varnox.1.gz)
for size in $icon_sizes; do expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/varnox.png"); done
for path in "${expected[@]}"; do
  grep -q " $path\$" "$work/contents" || fail "$path missing from the package"
done
grep -q " ./usr/bin/varnox -> ../lib/Varnox/varnox" "$work/contents" || fail "/usr/bin/varnox link missing"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libgtk-3-0 libwebkit2gtk-4.1 libayatana-appindicator3-1 pkexec xdg-utils libcurl; do
  echo "$depends" | grep -q "$dep" || fail "Depends lacks $dep: $depends"
done
# The interface needs WebKitGTK 2.40 or newer (cmake/Deps.cmake says why).
echo "$depends" | grep -Eq "libwebkit2gtk-4\.1-0 \(>= 2\.40\.0\)" || fail "Depends lacks the WebKitGTK minimum: $depends"

# Flags in node names need the colour emoji font; a desktop without it is
# not broken, so it is recommended rather than required.
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "$recommends" | grep -q "fonts-noto-color-emoji" || fail "Recommends lacks fonts-noto-color-emoji: $recommends"

# lintian: no error and no warning. A warning the package means to keep is
# to be overridden inside it (share/lintian/overrides), with its reason.
echo "== lintian"
lintian --fail-on error,warning --display-info --show-overrides "$deb" 2>&1 | tee "$work/lintian.log" \
  || fail "lintian reports errors or warnings"

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
installed=1

echo "== desktop-file-validate"
# It exits 0 on warnings and hints; they count here too.
validate=$(desktop-file-validate /usr/share/applications/cloud.quorlet.varnox.desktop 2>&1) \
  || fail "desktop-file-validate: $validate"
[ -z "$validate" ] || fail "desktop-file-validate: $validate"
echo "desktop-file-validate: no errors, warnings or hints"
echo "== appstreamcli validate --no-net"
# Errors and warnings fail it; infos are shown (the identifier's "cloud"
# domain and the <developer> tag that Debian 12's AppStream does not know yet).
appstreamcli validate --no-net /usr/share/metainfo/cloud.quorlet.varnox.metainfo.xml || fail "appstreamcli validate"

echo "== icons"
for size in $icon_sizes; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/varnox.png
  file -b "$icon" | grep -q "^PNG image data, $size x $size," || fail "$icon is not a $size x $size PNG: $(file -b "$icon")"
done
echo "icons: $icon_sizes"

# The installed policy as polkitd reads it: a private system bus and polkitd
# (root, so no agent is involved), then pkaction lists its four actions.
echo "== polkit policy"
policy=/usr/share/polkit-1/actions/cloud.quorlet.varnox.tun-helper.policy
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "the policy does not match polkit's DTD"
chmod 755 "$work"  # polkitd turns into the user polkitd and must reach the bus socket
start_private_polkit "$work/system_bus"
for _ in $(seq 1 100); do pkaction >/dev/null 2>&1 && break; sleep 0.1; done
pkaction >"$work/actions" 2>&1 || { cat "$work/polkitd.log"; fail "polkitd did not answer"; }
for sub in start-tun stop-tun reload dns-restore; do
  action=cloud.quorlet.varnox.tun-helper.$sub
  grep -qx "$action" "$work/actions" || fail "pkaction does not list $action"
  pkaction --verbose --action-id "$action" | tee "$work/action" | grep -q "org.freedesktop.policykit.exec.argv1 -> $sub" \
    || fail "$action lacks its argv1 annotation"
done
grep "^cloud.quorlet.varnox" "$work/actions"
kill "$polkitd_pid"; wait "$polkitd_pid" 2>/dev/null || true; polkitd_pid=
kill "$bus_pid"; bus_pid=
unset DBUS_SYSTEM_BUS_ADDRESS
grep -q "^MimeType=x-scheme-handler/quorlet-networktools;" /usr/share/applications/cloud.quorlet.varnox.desktop \
  || fail "the desktop entry does not handle the scheme"
[ "$(stat -c %a /usr/lib/Varnox/varnox-tun-helper)" = 755 ] || fail "helper mode"

home="$work/home"
mkdir -p "$home"
# A session of its own, so that the app, its bus and its web processes end together.
setsid env -i PATH=/usr/bin:/bin DISPLAY="${DISPLAY:-}" XAUTHORITY="${XAUTHORITY:-}" XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work}" HOME="$home" \
  NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory \
  dbus-run-session -- /usr/bin/varnox >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 300); do
  grep -q "\[startup\] window visible=Ok(true)" "$work/app.log" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; fail "the installed program exited"; }
  sleep 0.1
done
grep -q "\[startup\] window visible=Ok(true)" "$work/app.log" || { cat "$work/app.log"; fail "no start-up"; }
[ -f "$home/.local/share/cloud.quorlet.varnox/logs/Varnox.log" ] || fail "no application log"
package_processes() {
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null || true)
    case "$target" in /usr/lib/Varnox/*) echo "${exe%/exe} $target";; esac
  done
}
kill -- -"$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=
dpkg -r varnox >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
installed=0
for _ in $(seq 1 50); do left=$(package_processes); [ -z "$left" ] && break; sleep 0.1; done
[ -z "$left" ] || fail "left running after removal: $left"
echo "deb: built, checked, installed, started, removed; nothing left running"
