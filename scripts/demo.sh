#!/usr/bin/env bash
# The virtual terminal's demo: installs what the build needs (scripts/setup.sh,
# as root or with sudo), builds, and runs examples/demo.tz2, showing its
# timeline; the waveform trace goes to build/default/demo.vcd.
#
#   scripts/demo.sh [tz2sim run options...]      e.g. --verbose, --seed 7
#   TZ2_JOBS=N: build with N jobs (default: all processors)
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh </dev/null || exit 1
cmake --preset default >/dev/null || exit 1
cmake --build --preset default --target tz2sim_cli --parallel "${TZ2_JOBS:-$(nproc)}" >/dev/null || exit 1

build/default/tz2sim run --vcd build/default/demo.vcd "$@" examples/demo.tz2
status=$?
echo
echo "trace: build/default/demo.vcd (gtkwave build/default/demo.vcd build/default/demo.gtkw, or PulseView: File > Import > Value Change Dump)"
exit $status
