#!/usr/bin/env bash
# Runs a test that needs the real sing-box core (VARNOX_REAL_CORE, exported
# by scripts/test from what scripts/setup built). Without it the test is
# skipped (ctest's SKIP_RETURN_CODE 77), unless VARNOX_REQUIRE_REAL_CORE=1
# (CI), where a missing core fails.
#   with_real_core.sh <directory> <command> [arguments...]
set -euo pipefail
dir=$1
shift
if [ -z "${VARNOX_REAL_CORE:-}" ] || [ ! -x "${VARNOX_REAL_CORE}" ]; then
  if [ "${VARNOX_REQUIRE_REAL_CORE:-0}" = 1 ]; then
    echo "real sing-box core required (VARNOX_REQUIRE_REAL_CORE=1) but VARNOX_REAL_CORE is not an executable: '${VARNOX_REAL_CORE:-}'" >&2
    exit 1
  fi
  echo "real sing-box core not built (scripts/setup builds it); skipped"
  exit 77
fi
cd "$dir"
exec "$@"
