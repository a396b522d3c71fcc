#!/usr/bin/env bash
# Runs one real-core journey in a network namespace of its own, holding only
# loopback: the core's control port, the mixed port and the DNS port are the
# journey's alone, so it runs beside the stand-in journeys.
#   run_in_namespace.sh <journey.mjs>
# Skipped (77) without the real core, unless VARNOX_REQUIRE_REAL_CORE=1, and
# without root (a namespace and its addresses need it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
journey=$1
if [ -z "${VARNOX_REAL_CORE:-}" ] || [ ! -x "$VARNOX_REAL_CORE" ]; then
  if [ "${VARNOX_REQUIRE_REAL_CORE:-0}" = 1 ]; then
    echo "FAIL: the real sing-box core is required (VARNOX_REQUIRE_REAL_CORE=1) but VARNOX_REAL_CORE names none"; exit 1
  fi
  echo "real sing-box core not built (scripts/setup builds it); skipped"; exit 77
fi
if [ "$(id -u)" -ne 0 ]; then echo "not root (a network namespace of its own needs it): skipped"; exit 77; fi
if [ -z "${VARNOX_OWN_NETNS:-}" ]; then
  exec env VARNOX_OWN_NETNS=1 unshare --net "$0" "$@"
fi
ip link set lo up
exec node "$here/../lib/run_journey.mjs" "$journey"
