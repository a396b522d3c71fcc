# Sourced by the package tests. start_private_polkit SOCKET starts a private
# system bus listening on SOCKET (policy open to all, as the tests run as
# root) and polkitd on it, writing into $work. It sets bus_pid and
# polkitd_pid for the caller's clean-up and exports DBUS_SYSTEM_BUS_ADDRESS;
# the caller waits for polkitd with the pkaction call it needs.
start_private_polkit() {
  local socket=$1
  cat >"$work/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
BUS
  bus_pid=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-pid)
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$socket"
  /usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
  polkitd_pid=$!
}
