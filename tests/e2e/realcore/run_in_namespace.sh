#!/usr/bin/env bash
# Runs one real-core journey in a network namespace of its own, holding only
# loopback: the core's control port, the mixed port and the DNS port are the
# journey's alone, so it runs beside the stand-in journeys.
#   run_in_namespace.sh <journey.mjs>
# Skipped (77) without root (a namespace and its addresses need it); ctest
# runs it through tests/realcore/lib/with_real_core.sh, which skips it
# without the real core (VARNOX_REAL_CORE) unless VARNOX_REQUIRE_REAL_CORE=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
journey=$1
if [ "$(id -u)" -ne 0 ]; then echo "not root (a network namespace of its own needs it): skipped"; exit 77; fi
if [ -z "${VARNOX_OWN_NETNS:-}" ]; then
  exec env VARNOX_OWN_NETNS=1 unshare --net "$0" "$@"
fi
ip link set lo up
exec node "$here/../lib/run_journey.mjs" "$journey"
