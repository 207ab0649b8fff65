#!/usr/bin/env bash
# The release build: the abi3 wheel, repaired by auditwheel into a manylinux wheel in dist/ that
# carries the shared libraries it links beyond the manylinux set, so it installs on any Linux
# with at least the glibc and libstdc++ of the build machine.
#
#   scripts/release.sh                  build the wheel, then repair it
#   scripts/release.sh WHEEL [OUTDIR]   repair a wheel built already (into OUTDIR, default dist/)
#
# The repair uses the venv the set-up made (or, with VENV=dir, that one).
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

if (($#)); then
  wheel="$(realpath "$1")"
  out="$(realpath -m "${2:-$ROOT/dist}")"
  venv="$(realpath "${VENV:-$(primary_venv)}")"
else
  install_system_packages
  venv="$(primary_venv)"
  build_wheel "$venv" OFF
  wheel="$WHEEL"
  out="$ROOT/dist"
fi
log "repairing $(basename "$wheel")"
repair_wheel "$venv" "$wheel" "$out"
(($#)) || rm -f "$wheel"  # dist/ keeps only the wheel to publish
echo "$REPAIRED"
