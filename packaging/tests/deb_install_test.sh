#!/usr/bin/env bash
# Builds the .deb from the build tree, checks its contents and control data,
# installs it with dpkg, starts the installed program on the current display
# and removes the package again. Needs root (exit 77: skipped otherwise).
set -euo pipefail
build_dir=$1
if [ "$(id -u)" -ne 0 ]; then echo "not root: skipped"; exit 77; fi
if dpkg-query -W -f='${Status}' varnox 2>/dev/null | grep -q "install ok installed"; then
  echo "a varnox package is already installed: skipped"; exit 77
fi

work=$(mktemp -d)
installed=0
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then dpkg -r varnox >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/varnox_*_amd64.deb)

dpkg-deb -c "$deb" >"$work/contents"
for path in ./usr/lib/Varnox/varnox ./usr/lib/Varnox/varnox-tun-helper \
            ./usr/share/polkit-1/actions/cloud.quorlet.varnox.tun-helper.policy \
            ./usr/share/applications/cloud.quorlet.varnox.desktop \
            ./usr/share/metainfo/cloud.quorlet.varnox.metainfo.xml \
            ./usr/share/icons/hicolor/32x32/apps/varnox.png ./usr/share/icons/hicolor/256x256/apps/varnox.png; do
  grep -q " $path\$" "$work/contents" || fail "$path missing from the package"
done
grep -q " ./usr/bin/varnox -> ../lib/Varnox/varnox" "$work/contents" || fail "/usr/bin/varnox link missing"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libgtk-3-0 libwebkit2gtk-4.1 libayatana-appindicator3-1 pkexec xdg-utils libcurl; do
  echo "$depends" | grep -q "$dep" || fail "Depends lacks $dep: $depends"
done

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
installed=1
grep -q "^MimeType=x-scheme-handler/quorlet-networktools;" /usr/share/applications/cloud.quorlet.varnox.desktop \
  || fail "the desktop entry does not handle the scheme"
[ "$(stat -c %a /usr/lib/Varnox/varnox-tun-helper)" = 755 ] || fail "helper mode"

home="$work/home"
mkdir -p "$home"
env -i PATH=/usr/bin:/bin DISPLAY="${DISPLAY:-}" XAUTHORITY="${XAUTHORITY:-}" XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work}" HOME="$home" \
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
echo "deb: built, installed, started"
